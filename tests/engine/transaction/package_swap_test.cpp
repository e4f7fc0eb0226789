// The package is read through its first opening only: a file renamed over the package, at any
// moment after that opening, is never what gets installed; and nothing in the place of the
// package or of its signature (a FIFO above all) makes the updater or make-delta wait.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "signing.h"
#include "test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using make_delta::generate_key_pair;
using make_delta::GeneratedKeyPair;
using make_delta::sign_package;
using make_delta::SigningKey;
using test_support::CommandResult;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

const std::string OLD_README = "the old readme\n";
const std::string SIGNED_README = "the readme that the publisher signed\n";
const std::string SWAPPED_README = "the readme of a package nobody signed\n";

// Long enough for a loaded machine, short enough that a hang fails the test instead of the run.
const std::string HANG_LIMIT = "30";

class PackageSwap : public ::testing::Test {
 protected:
  TempDir root;
  fs::path install = root / "app";
  fs::path package = root / "update.zip";
  fs::path signed_package = root / "signed.zip";
  fs::path unsigned_package = root / "unsigned.zip";
  fs::path swap_in = root / "swap-in";  // renamed over the package or its signature
  fs::path count_file = root / "openings";
  GeneratedKeyPair key = generate_key_pair(root / "publisher");

  void SetUp() override {
    make_package(signed_package, SIGNED_README);
    sign_package(signed_package, SigningKey(key.private_key));
    make_package(unsigned_package, SWAPPED_README);
  }

  static void make_package(const fs::path& file, const std::string& readme) {
    const nlohmann::json manifest = {
        {"format", "varnel-delta-v1"},
        {"baseVersionCode", 7},
        {"files", nlohmann::json::array(
                      {{{"path", "readme.txt"}, {"sha256", test_support::sha256_hex(readme)}}})}};
    test_support::make_package(file, manifest.dump(), {{"files/readme.txt", readme}});
  }

  void reset() {
    fs::remove_all(install);
    write_file(install / "Ostrelle.exe", "launcher");
    write_file(install / "readme.txt", OLD_README);
    for (const fs::path& path : {package, signature_path(package), swap_in}) {
      fs::remove(path);
    }
    fs::copy_file(signed_package, package);
    fs::copy_file(signature_path(signed_package), signature_path(package));
    fs::copy_file(unsigned_package, swap_in);
  }

  // `program` run under the swapping library: just before the `at`-th opening of any file after
  // the package's first opening, `swap_in` is renamed over `target` (0: never).
  CommandResult run_swapping(const fs::path& target, unsigned long at,
                             const std::vector<std::string>& program) const {
    std::vector<std::string> command{
        "timeout", "-s", "KILL", HANG_LIMIT, "env", std::string("LD_PRELOAD=") + SWAP_LIBRARY,
        // A sanitised child would refuse a library loaded before
        // its runtime.
        "ASAN_OPTIONS=verify_asan_link_order=0", "SWAP_WATCH=" + package.string(),
        "SWAP_TARGET=" + target.string(), "SWAP_WITH=" + swap_in.string(),
        "SWAP_AT=" + std::to_string(at), "SWAP_COUNT=" + count_file.string()};
    command.insert(command.end(), program.begin(), program.end());
    return run_command(command);
  }

  std::vector<std::string> signed_update() const {
    return {APPLY_DRIVER, package.string(), install.string(), "7",
            "keys=" + key.public_key.string()};
  }
};

TEST_F(PackageSwap, AFileRenamedOverThePackageAtAnyLaterMomentIsNeverInstalled) {
  reset();
  const CommandResult plain = run_swapping(package, 0, signed_update());
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  ASSERT_EQ(read_file(install / "readme.txt"), SIGNED_README);
  const unsigned long moments = std::stoul(read_file(count_file));
  ASSERT_GT(moments, 0u);

  for (unsigned long at = 1; at <= moments; ++at) {
    SCOPED_TRACE("swapped before opening " + std::to_string(at) + " of " + std::to_string(moments));
    reset();
    const CommandResult result = run_swapping(package, at, signed_update());
    EXPECT_FALSE(fs::exists(swap_in)) << "the swap did not happen";
    // The bytes that were checked are the bytes installed: the update goes through as signed.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(read_file(install / "readme.txt"), SIGNED_README);
  }
}

TEST_F(PackageSwap, AFifoInThePlaceOfThePackageOrItsSignatureIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    bool package_is_fifo;    // from the start
    bool signature_swapped;  // for a FIFO, just as it is opened
    std::vector<std::string> program;
    int exit_code;
    std::string message;  // part of the output
  };
  const std::string pub = key.public_key.string();
  const std::vector<Case> cases = {
      {"the package, keyed build", true, false, signed_update(), 1,
       "更新包不是普通文件：update.zip"},
      {"the package, build without keys",
       true,
       false,
       {APPLY_DRIVER, package.string(), install.string(), "7"},
       1,
       "更新包不是普通文件：update.zip"},
      {"the signature, swapped in as it is opened", false, true, signed_update(), 1,
       "更新包签名文件已损坏：update.zip.sig"},
      {"make-delta verify, the package",
       true,
       false,
       {MAKE_DELTA, "verify", package.string(), "--pub", pub},
       1,
       "更新包不是普通文件：update.zip"},
      {"make-delta verify, the signature swapped in as it is opened",
       false,
       true,
       {MAKE_DELTA, "verify", package.string(), "--pub", pub},
       1,
       "is not a valid signature file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fs::remove(swap_in);
    ASSERT_EQ(::mkfifo(swap_in.c_str(), 0600), 0);
    if (c.package_is_fifo) {
      fs::rename(swap_in, package);
    }
    // The first opening after the package's own is the signature's.
    const CommandResult result =
        run_swapping(signature_path(package), c.signature_swapped ? 1 : 0, c.program);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_EQ(read_file(install / "readme.txt"), OLD_README);
  }
}

}  // namespace
}  // namespace updater
