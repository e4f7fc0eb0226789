// make-delta keygen, sign, verify and package --sign-key, run as the publisher runs them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::CommandResult;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

const std::string EXE = MAKE_DELTA_EXE;

class MakeDeltaSigning : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "old/Ostrelle.exe", "old build");
    write_file(dir_ / "old/readme.txt", "old");
    write_file(dir_ / "new/Ostrelle.exe", "new build");
    write_file(dir_ / "new/readme.txt", "new");
  }

  std::string path(const std::string& relative) const { return (dir_ / relative).string(); }

  CommandResult make_delta(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), EXE);
    return run_command(arguments);
  }

  CommandResult package(const std::string& output, std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"package", "--old",     path("old"),
                                          "--new",   path("new"), "--base-version",
                                          "7",       "--output",  path(output)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return make_delta(arguments);
  }

  void keygen(const std::string& name) const {
    const CommandResult result = make_delta({"keygen", "--out", path(name)});
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }

  TempDir dir_;
};

unsigned mode_of(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return status.st_mode & 07777;
}

TEST_F(MakeDeltaSigning, KeygenWritesAnOwnerOnlyPrivateKeyAndAPublicKey) {
  const CommandResult result = make_delta({"keygen", "--out", path("release")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(mode_of(dir_ / "release.key"), 0600u);
  EXPECT_TRUE(read_file(dir_ / "release.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(read_file(dir_ / "release.pub").starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_NE(result.output.find("key id "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("-DUPDATER_TRUSTED_KEYS="), std::string::npos) << result.output;
  // A standard key: openssl reads both halves as Ed25519.
  const CommandResult text =
      run_command({"openssl", "pkey", "-in", path("release.key"), "-noout", "-text_pub"});
  EXPECT_EQ(text.exit_code, 0) << text.output;
  EXPECT_NE(text.output.find("ED25519"), std::string::npos) << text.output;
}

TEST_F(MakeDeltaSigning, KeygenNeverOverwritesAnything) {
  keygen("release");
  const std::string private_key = read_file(dir_ / "release.key");
  const std::string public_key = read_file(dir_ / "release.pub");
  CommandResult again = make_delta({"keygen", "--out", path("release")});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_NE(again.output.find("release.key"), std::string::npos) << again.output;
  EXPECT_EQ(read_file(dir_ / "release.key"), private_key);
  EXPECT_EQ(read_file(dir_ / "release.pub"), public_key);

  // Only the public key there: the private key is not written either.
  write_file(dir_ / "lonely.pub", "kept");
  again = make_delta({"keygen", "--out", path("lonely")});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_FALSE(fs::exists(dir_ / "lonely.key"));
  EXPECT_EQ(read_file(dir_ / "lonely.pub"), "kept");

  // A dangling link is not written through.
  fs::create_symlink(dir_ / "elsewhere.key", dir_ / "linked.key");
  again = make_delta({"keygen", "--out", path("linked")});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.key"));
  EXPECT_FALSE(fs::exists(dir_ / "linked.pub"));
}

TEST_F(MakeDeltaSigning, SignAndVerifyExitStatus) {
  keygen("release");
  keygen("other");
  ASSERT_EQ(package("update.zip").exit_code, 0);
  const CommandResult signed_result =
      make_delta({"sign", path("update.zip"), "--key", path("release.key")});
  ASSERT_EQ(signed_result.exit_code, 0) << signed_result.output;
  EXPECT_NE(signed_result.output.find("update.zip.sig"), std::string::npos);
  write_file(dir_ / "both.pub", read_file(dir_ / "other.pub") + read_file(dir_ / "release.pub"));
  write_file(dir_ / "tampered.zip", read_file(dir_ / "update.zip") + "x");
  fs::copy_file(dir_ / "update.zip.sig", dir_ / "tampered.zip.sig");
  write_file(dir_ / "unsigned.zip", read_file(dir_ / "update.zip"));
  write_file(dir_ / "cut.zip", read_file(dir_ / "update.zip"));
  write_file(dir_ / "cut.zip.sig", read_file(dir_ / "update.zip.sig").substr(0, 60));

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* output_part;
  };
  const std::vector<Case> cases = {
      {"good", {"verify", path("update.zip"), "--pub", path("release.pub")}, 0, "good signature"},
      {"good among several keys",
       {"verify", path("update.zip"), "--pub", path("both.pub")},
       0,
       "good signature"},
      {"another key",
       {"verify", path("update.zip"), "--pub", path("other.pub")},
       1,
       "not among the given public keys"},
      {"tampered",
       {"verify", path("tampered.zip"), "--pub", path("release.pub")},
       1,
       "BAD signature"},
      {"unsigned",
       {"verify", path("unsigned.zip"), "--pub", path("release.pub")},
       1,
       "no signature"},
      {"truncated signature",
       {"verify", path("cut.zip"), "--pub", path("release.pub")},
       1,
       "not a valid signature file"},
      {"a private key as --pub",
       {"verify", path("update.zip"), "--pub", path("release.key")},
       1,
       "PRIVATE KEY"},
      {"a public key as --key",
       {"sign", path("update.zip"), "--key", path("release.pub")},
       1,
       "no readable private key"},
      {"a missing package",
       {"sign", path("missing.zip"), "--key", path("release.key")},
       1,
       "missing.zip"},
      {"verify without --pub", {"verify", path("update.zip")}, 2, "--pub"},
      {"sign without a package", {"sign", "--key", path("release.key")}, 2, "PACKAGE"},
      {"keygen without --out", {"keygen"}, 2, "--out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = make_delta(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    EXPECT_NE(result.output.find(c.output_part), std::string::npos) << result.output;
  }
}

// A signed package with base version -1 installs onto any version, and stays valid for ever: kept
// and replayed, it takes a newer installation back to its release. Signing one must be asked for.
TEST_F(MakeDeltaSigning, SignsAPackageForAnyBaseOnlyWhenAskedTo) {
  keygen("release");
  const auto build = [&](const std::string& output, const std::string& base,
                         std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"package", "--old",     path("old"),
                                          "--new",   path("new"), "--base-version",
                                          base,      "--output",  path(output)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return make_delta(arguments);
  };
  ASSERT_EQ(build("any.zip", "-1", {}).exit_code, 0);
  ASSERT_EQ(build("seven.zip", "7", {}).exit_code, 0);

  struct Case {
    const char* name;
    std::function<CommandResult()> run;
    int exit_code;
    const char* output_part;
    std::string signature;  // that must exist afterwards, or must not when exit_code is not 0
  };
  const std::string key = path("release.key");
  const std::vector<Case> cases = {
      {"package --sign-key, base -1",
       [&] {
         return build("a.zip", "-1", {"--sign-key", key});
       },
       1, "--allow-any-base", "a.zip.sig"},
      {"package --sign-key --allow-any-base, base -1",
       [&] {
         return build("b.zip", "-1", {"--sign-key", key, "--allow-any-base"});
       },
       0, "signed: ", "b.zip.sig"},
      {"package --allow-any-base without a key",
       [&] { return build("c.zip", "-1", {"--allow-any-base"}); }, 2, "--sign-key", "c.zip.sig"},
      {"sign, base -1",
       [&] {
         return make_delta({"sign", path("any.zip"), "--key", key});
       },
       1, "--allow-any-base", "any.zip.sig"},
      {"sign --allow-any-base, base -1",
       [&] {
         return make_delta({"sign", path("any.zip"), "--key", key, "--allow-any-base"});
       },
       0, "wrote", "any.zip.sig"},
      {"sign, base 7",
       [&] {
         return make_delta({"sign", path("seven.zip"), "--key", key});
       },
       0, "wrote", "seven.zip.sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = c.run();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    EXPECT_NE(result.output.find(c.output_part), std::string::npos) << result.output;
    EXPECT_EQ(fs::exists(dir_ / c.signature), c.exit_code == 0) << c.signature;
  }
  // Refused before anything was built.
  EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
}

TEST_F(MakeDeltaSigning, PackageSignsWithSignKeyAndDropsAStaleSignature) {
  keygen("release");
  CommandResult result = package("update.zip", {"--sign-key", path("release.key")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("signed: "), std::string::npos) << result.output;
  result = make_delta({"verify", path("update.zip"), "--pub", path("release.pub")});
  EXPECT_EQ(result.exit_code, 0) << result.output;

  // Built again without a key: the old signature signed other bytes, so it goes.
  write_file(dir_ / "new/readme.txt", "newer");
  result = package("update.zip");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_FALSE(fs::exists(dir_ / "update.zip.sig"));
  EXPECT_NE(result.output.find("which signed an earlier package"), std::string::npos)
      << result.output;

  // A key that cannot be read fails before anything is built.
  write_file(dir_ / "broken.key", "not a key");
  result = package("second.zip", {"--sign-key", path("broken.key")});
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_FALSE(fs::exists(dir_ / "second.zip"));
}

TEST_F(MakeDeltaSigning, SignsWithAKeyMadeByOpenssl) {
  ASSERT_EQ(package("update.zip").exit_code, 0);
  ASSERT_EQ(
      run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path("o.key")}).exit_code,
      0);
  ASSERT_EQ(run_command({"openssl", "pkey", "-in", path("o.key"), "-pubout", "-out", path("o.pub")})
                .exit_code,
            0);
  CommandResult result = make_delta({"sign", path("update.zip"), "--key", path("o.key")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  result = make_delta({"verify", path("update.zip"), "--pub", path("o.pub")});
  EXPECT_EQ(result.exit_code, 0) << result.output;

  // Any other kind of key is refused.
  ASSERT_EQ(run_command({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-out", path("ec.key")})
                .exit_code,
            0);
  result = make_delta({"sign", path("update.zip"), "--key", path("ec.key")});
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("not an Ed25519 key"), std::string::npos) << result.output;
}

}  // namespace
