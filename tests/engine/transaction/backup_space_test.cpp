// The free-space check counts a backup as free where it will be a hard link, and as a copy where
// links are refused; where they are refused, backups and restores are copies that still bring
// everything back. Links are refused by the fault-injection library, as a volume without them
// would refuse them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fault_harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::CommandResult;
using test_support::sha256_hex;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;

using Tree = std::map<std::string, std::string>;

constexpr std::uint64_t MARGIN = std::uint64_t{64} << 20;

// The installed files as the user sees them (test_support::snapshot_installed).
Tree installed_files(const fs::path& install) {
  return test_support::snapshot_installed(install);
}

TEST(BackupSpace, BackupsCountAsCopiesOnlyWhereLinksAreRefused) {
  const TempDir root;
  const fs::path install = root / "app";
  const fs::path package = root / "update.zip";
  const fs::path refused_package = root / "refused.zip";
  const std::string big(300000, 'b');
  const std::string gone(200000, 'g');
  // 5 bytes staged; the replaced and the deleted file backed up.
  const std::uint64_t staged = 5;
  const std::uint64_t copies = 300000 + 200000;
  json manifest = {{"format", "varnel-delta-v1"},
                   {"baseVersionCode", 7},
                   {"files", json::array({{{"path", "big.dat"}, {"sha256", sha256_hex("small")}}})},
                   {"delete", json::array({"gone.dat"})}};
  test_support::make_package(package, manifest.dump(), {{"files/big.dat", "small"}});
  manifest["delete"].push_back("C:/x.dll");  // refused after both changes: a rollback
  test_support::make_package(refused_package, manifest.dump(), {{"files/big.dat", "small"}});

  struct Case {
    const char* name;
    bool links_refused;
    const fs::path* package;
    std::uint64_t free_space;
    std::string output;  // empty: the update succeeds
  };
  const std::vector<Case> cases = {
      {"links: backups take nothing", false, &package, staged + MARGIN, ""},
      {"links: one byte short", false, &package, staged + MARGIN - 1,
       "磁盘空间不足，无法安装更新：需要 65 MB，可用 64 MB。\n"},
      {"no links: the same space is short by the copies", true, &package, staged + MARGIN,
       "磁盘空间不足，无法安装更新：需要 65 MB，可用 64 MB。\n"},
      {"no links: room for the copies", true, &package, staged + copies + MARGIN, ""},
      {"no links: copies restored on rollback", true, &refused_package, staged + copies + MARGIN,
       "更新清单包含不安全路径：C:/x.dll\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    write_file(install / "Ostrelle.exe", "launcher");
    write_file(install / "big.dat", big);
    write_file(install / "gone.dat", gone);
    const Tree before = installed_files(install);
    fault_harness::FaultConfig faults;
    faults.dir = install;
    if (c.links_refused) {
      faults.nth = 1;
      faults.count = 1000000;
      faults.error = "EPERM";
      faults.ops = "link,linkat";
    }
    const CommandResult run =
        fault_harness::run_with_faults(FAULT_INJECT_LIBRARY, faults,
                                       {APPLY_DRIVER, c.package->string(), install.string(), "7",
                                        "free=" + std::to_string(c.free_space)});

    if (c.output.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.output;
      Tree after = before;
      after["big.dat"] = "small";
      after.erase("gone.dat");
      EXPECT_EQ(installed_files(install), after);
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.output, c.output);
      EXPECT_EQ(installed_files(install), before);
    }
  }
}

}  // namespace
