// One run at a time, and the recovery of a run that was cut off, on every platform (under Wine
// for the Windows build): the lock's exclusion, and the states a killed run leaves behind brought
// back to the release before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/layout.h"
#include "base/text.h"
#include "error_capture.h"
#include "files/install_lock.h"
#include "package/manifest.h"
#include "test_support.h"
#include "transaction/change_plan.h"
#include "transaction/journal.h"
#include "transaction/recovery.h"
#include "transaction/run_lock.h"
#include "transaction/transaction.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::refusal_of;
using test_support::sha256_hex;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;
using Tree = std::map<std::string, std::string>;

TEST(InstallLock, ASecondLockIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  const fs::path install = dir / "app";
  {
    const auto first = lock_install_dir(install);
    EXPECT_TRUE(fs::exists(install / path_from_utf8(LOCK_FILE)));
    EXPECT_EQ(refusal_of([&] { lock_install_dir(install); }), std::string(INSTALL_BUSY_MESSAGE));
  }
  EXPECT_NO_THROW(lock_install_dir(install));
}

// The installation as a run leaves it when it is killed after changing two of its four planned
// paths: the journal, the backups, a fresh journal and a restore copy that it had not renamed yet.
class InterruptedRun : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path install = dir / "app";
  Tree old_release = {{"Ostrelle.exe", "old app"},
                      {"lib/core.dll", "old core"},
                      {"obsolete.txt", "going away"},
                      {"assets/config.json", "user data"}};

  void SetUp() override {
    for (const auto& [relative, content] : old_release) {
      write_file(install / relative, content);
    }
    const std::string backup_dir = "assets/update_backup/100";
    for (const std::string relative : {"Ostrelle.exe", "lib/core.dll", "obsolete.txt"}) {
      write_file(install / backup_dir / relative, old_release[relative]);
    }
    Journal journal{"varnel_update_test", "2026-12-17T10:00:00Z", backup_dir, {}};
    journal.changes = {
        {"Ostrelle.exe", ChangeKind::replace, sha256_hex("old app"), sha256_hex("new app"),
         backup_dir + "/Ostrelle.exe", ""},
        {"plugins/new.dll", ChangeKind::create, "", sha256_hex("new plugin"), "", ""},
        {"lib/core.dll", ChangeKind::replace, sha256_hex("old core"), sha256_hex("new core"),
         backup_dir + "/lib/core.dll", ""},
        {"obsolete.txt", ChangeKind::remove, sha256_hex("going away"), "",
         backup_dir + "/obsolete.txt", ""},
    };
    write_journal(install, journal);
    // The first two changes made, the third cut off halfway (its rename not made).
    write_file(install / "Ostrelle.exe", "new app");
    write_file(install / "plugins/new.dll", "new plugin");
    write_file(install / "assets/.update_journal_leftover1", "{");
    write_file(install / "lib/.update_restore_leftover1", "old co");
  }

  Tree installed() const {
    Tree tree = snapshot_tree(install);
    std::erase_if(tree, [](const auto& item) {
      return item.first.starts_with("assets/update_backup/") || item.first == "assets/.update_lock";
    });
    return tree;
  }
};

TEST_F(InterruptedRun, RecoveryBringsBackTheReleaseBeforeTheRun) {
  const auto lock = lock_install_dir(install);
  std::vector<std::string> reports;
  EXPECT_TRUE(recover_interrupted_update(install, [&](int percent, const std::string& message) {
    reports.push_back(std::to_string(percent) + " " + message);
  }));
  EXPECT_EQ(reports, std::vector<std::string>{"8 正在恢复上次中断的更新…"});
  EXPECT_EQ(installed(), old_release);
  // Nothing left to do the next time.
  EXPECT_FALSE(recover_interrupted_update(install));
  EXPECT_EQ(installed(), old_release);
}

// A backup that is not what the journal names is never put in place: the recovery stops, says
// why, and keeps the journal for a later try; what it had already brought back stays back.
TEST_F(InterruptedRun, ADamagedBackupStopsTheRecoveryAndKeepsTheJournal) {
  write_file(install / "assets/update_backup/100/Ostrelle.exe", "something else");
  EXPECT_EQ(refusal_of([&] { recover_interrupted_update(install); }),
            "无法恢复上次中断的更新：备份缺失或已损坏：Ostrelle.exe");
  EXPECT_TRUE(fs::exists(journal_path(install)));
  EXPECT_EQ(read_file(install / "obsolete.txt"), "going away");
  EXPECT_FALSE(fs::exists(install / "plugins/new.dll"));
}

// No update builds on a half-updated installation.
TEST_F(InterruptedRun, AnUpdateIsRefusedUntilTheRunIsRecovered) {
  write_file(dir / "update.zip", "not read");
  EXPECT_EQ(refusal_of([&] { apply_update(dir / "update.zip", install, 7); }),
            "安装目录中有一次中断的更新尚未恢复。");
  EXPECT_FALSE(fs::exists(install / path_from_utf8(WORK_ROOT)));
}

// Links that a run replaces or deletes are saved as links and have no digest of their own: the
// journal keeps each one's text, and the recovery brings the link itself back, never a copy of
// what it leads to. Where the file system makes no symbolic links (Windows without the
// privilege), the test skips.
TEST(InterruptedRunWithLinks, LinksAreJournalledByTheirTextAndComeBackAsLinks) {
  TempDir dir;
  const fs::path install = dir / "app";
  const fs::path elsewhere = dir / "shared" / "libbar.so.2";
  write_file(install / "lib/libfoo.so.1", "lib v1");
  write_file(elsewhere, "shared lib");
  std::error_code refused;
  fs::create_symlink("libfoo.so.1", install / "lib/libfoo.so", refused);
  if (refused) {
    GTEST_SKIP() << "this file system makes no symbolic links: " << refused.message();
  }
  fs::create_symlink(elsewhere, install / "lib/libbar.so");

  const std::string backup_dir = "assets/update_backup/100";
  const Manifest manifest = read_manifest_entries(
      nlohmann::json{{"files", {{{"path", "lib/libfoo.so"}, {"sha256", sha256_hex("new lib")}}}},
                     {"delete", {"lib/libbar.so"}}});
  const std::vector<PlannedChange> plan =
      plan_changes(manifest, {false}, install, install / path_from_utf8(backup_dir));
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].record.old_link, "libfoo.so.1");
  EXPECT_EQ(plan[0].record.old_sha256, "");
  EXPECT_EQ(plan[1].record.old_link, utf8_of(elsewhere));
  back_up_planned(plan);

  Journal journal{"varnel_update_links", "2026-12-17T10:00:00Z", backup_dir, {}};
  for (const PlannedChange& change : plan) {
    journal.changes.push_back(change.record);
  }
  write_journal(install, journal);
  // Both changes made, then the run is cut off.
  fs::remove(install / "lib/libfoo.so");
  write_file(install / "lib/libfoo.so", "new lib");
  fs::remove(install / "lib/libbar.so");

  const auto lock = lock_install_dir(install);
  EXPECT_TRUE(recover_interrupted_update(install));
  for (const auto& [relative, text] :
       {std::pair<std::string, fs::path>{"lib/libfoo.so", "libfoo.so.1"},
        std::pair<std::string, fs::path>{"lib/libbar.so", elsewhere}}) {
    EXPECT_TRUE(fs::is_symlink(install / relative)) << relative;
    EXPECT_EQ(fs::read_symlink(install / relative), text) << relative;
  }
  EXPECT_EQ(read_file(install / "lib/libfoo.so.1"), "lib v1");
  EXPECT_EQ(read_file(elsewhere), "shared lib");
  EXPECT_FALSE(fs::exists(journal_path(install)));
}

}  // namespace
}  // namespace updater
