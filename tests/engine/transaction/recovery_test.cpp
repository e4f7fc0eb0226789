// One run at a time, and the recovery of a run that was cut off, on every platform (under Wine
// for the Windows build): the lock's exclusion, and the states a killed run leaves behind brought
// back to the release before it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/layout.h"
#include "base/text.h"
#include "entry_tree.h"
#include "error_capture.h"
#include "files/install_lock.h"
#include "folder_link.h"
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
using test_support::tree_of;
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

// `relative` as the messages show it, with the platform's separator.
std::string native(const std::string& relative) {
  return utf8_of(path_from_utf8(relative).make_preferred());
}

// The entries in which two listings differ, one per line; empty when they are equal.
std::string difference(const Tree& actual, const Tree& expected) {
  std::string lines;
  for (const auto& [path, content] : expected) {
    const auto found = actual.find(path);
    lines += found == actual.end()      ? "  missing: " + path + "\n"
             : found->second != content ? "  changed: " + path + "\n"
                                        : "";
  }
  for (const auto& [path, content] : actual) {
    lines += expected.contains(path) ? "" : "  added: " + path + "\n";
  }
  return lines;
}

// The installation as a run leaves it when it is killed after changing two of its four planned
// paths: the journal, the backups, a fresh journal and a restore copy that it had not renamed yet.
class InterruptedRun : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path install = dir / "app";
  // Beside the installation: where the links of some cases lead.
  fs::path outside = dir / "outside";
  Tree old_release = {{"Ostrelle.exe", "old app"},
                      {"lib/core.dll", "old core"},
                      {"obsolete.txt", "going away"},
                      {"assets/config.json", "user data"},
                      {"账号文件夹/token.json", "the user's login"}};
  Journal journal;
  // The leftovers of the killed run, which every start removes.
  const std::vector<std::string> scratch = {"assets/.update_journal_leftover1abc",
                                            "lib/.update_restore_leftover1abc"};

  void SetUp() override { make_interrupted_state(); }

  void make_interrupted_state() {
    for (const auto& [relative, content] : old_release) {
      write_file(install / path_from_utf8(relative), content);
    }
    const std::string backup_dir = "assets/update_backup/100";
    for (const std::string relative : {"Ostrelle.exe", "lib/core.dll", "obsolete.txt"}) {
      write_file(install / backup_dir / relative, old_release[relative]);
    }
    journal = {"varnel_update_test", "2026-12-17T10:00:00Z", backup_dir, {}};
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
    write_file(install / scratch[0], "{");
    write_file(install / scratch[1], "old co");
  }

  // Everything in the test's folder, the installation and what lies beside it, without the
  // killed run's leftovers.
  Tree everything() const {
    Tree tree = tree_of(dir.path());
    for (const std::string& leftover : scratch) {
      tree.erase("app/" + leftover);
    }
    return tree;
  }

  // A change to the state that the killed run left, and the reason for which the recovery must
  // then be refused.
  struct RefusalCase {
    std::string name;
    // False, with `reason` set, when this file system cannot make the link that the case needs.
    std::function<bool(std::string& reason)> prepare;
    std::string message;
  };

  // Each case from the killed run's state: the recovery is refused with the case's message, and
  // the journal, the installation and what lies beside it stay exactly as they were.
  void expect_each_refused_changing_nothing(const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& c : cases) {
      fs::remove_all(install);
      fs::remove_all(outside);
      make_interrupted_state();
      std::string reason;
      if (!c.prepare(reason)) {
        std::cout << "[ skipped  ] " << c.name << ": " << reason << "\n";
        continue;
      }
      const Tree before = everything();
      EXPECT_EQ(refusal_of([&] { recover_interrupted_update(install); }),
                std::string(RECOVERY_FAILED_MESSAGE) + c.message)
          << c.name;
      EXPECT_EQ(difference(everything(), before), "") << c.name;
    }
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

// A file that the run was to create is removed only when it is the run's: whatever else stands
// at that path after the cut-off (the application's own file, written since) stays.
TEST_F(InterruptedRun, ACreatedPathThatHoldsAnotherFileIsLeftAsItIs) {
  write_file(install / "plugins/new.dll", "the application's own plugin");
  EXPECT_TRUE(recover_interrupted_update(install));
  Tree expected = old_release;
  expected["plugins/new.dll"] = "the application's own plugin";
  EXPECT_EQ(installed(), expected);
}

// A recovery that cannot bring every path back safely is refused before it changes anything. Every
// path that the journal names passes the update's own rules (its folders, their links followed,
// inside the installation and outside the user's data; one file named once), and every backup
// that a path needs lies inside the backup root, is reached without a link and holds what the
// journal names. The installation, what lies beside it and the journal stay as they were.
TEST_F(InterruptedRun, ARefusedRecoveryChangesNothing) {
  const auto move_out = [&](const std::string& relative) {
    fs::create_directories(outside);
    fs::rename(install / relative, outside / path_from_utf8(relative).filename());
    return outside / path_from_utf8(relative).filename();
  };
  const auto add_change = [&](const JournalChange& change) {
    journal.changes.push_back(change);
    write_journal(install, journal);
  };
  const std::string backup_dir = journal.backup_dir;
  using test_support::make_folder_link;
  const std::vector<RefusalCase> cases = {
      {"a link among a created file's folders leads out",
       [&](std::string& reason) {
         return make_folder_link(move_out("plugins"), install / "plugins", reason);
       },
       "更新目标位于安装目录之外：" + native("plugins/new.dll")},
      {"a link among a replaced file's folders leads out",
       [&](std::string& reason) {
         write_file(move_out("lib") / "core.dll", "another program's core");
         return make_folder_link(outside / "lib", install / "lib", reason);
       },
       "更新目标位于安装目录之外：" + native("lib/core.dll")},
      {"a link among the folders leads into the user's data",
       [&](std::string& reason) {
         add_change({"assets/acct/token.json", ChangeKind::create, "", sha256_hex("x"), "", ""});
         return make_folder_link(path_from_utf8("../账号文件夹"), install / "assets/acct", reason);
       },
       "更新清单试图覆盖用户数据：" + native("assets/acct/token.json")},
      {"the journal names the user's data",
       [&](std::string&) {
         add_change({"账号文件夹/token.json", ChangeKind::create, "", sha256_hex("x"), "", ""});
         return true;
       },
       "更新清单试图覆盖用户数据：账号文件夹/token.json"},
      {"one file named twice, through a link that stays inside",
       [&](std::string& reason) {
         add_change({"lib2/core.dll", ChangeKind::replace, sha256_hex("old core"),
                     sha256_hex("new core"), backup_dir + "/lib/core.dll", ""});
         return make_folder_link("lib", install / "lib2", reason);
       },
       "更新清单重复列出同一文件：" + native("lib2/core.dll")},
      {"a link at the backup root leads out",
       [&](std::string& reason) {
         return make_folder_link(move_out("assets/update_backup"), install / "assets/update_backup",
                                 reason);
       },
       "更新备份目录位于安装目录之外：" + native("assets/update_backup")},
      {"the run's backup folder is a link",
       [&](std::string& reason) {
         return make_folder_link(move_out(backup_dir), install / backup_dir, reason);
       },
       "更新记录中的备份经过链接：" + native(backup_dir + "/Ostrelle.exe")},
      {"a link inside the backup folder",
       [&](std::string& reason) {
         write_file(install / "lib/core.dll", "new core");  // this one needs its backup too
         return make_folder_link(move_out(backup_dir + "/lib"), install / backup_dir / "lib",
                                 reason);
       },
       "更新记录中的备份经过链接：" + native(backup_dir + "/lib/core.dll")},
      // The link is checked as a backup like any other and the file's folders as they are now;
      // once the link is back, the file's restore would go through it and out.
      {"a path below a link that the recovery restores",
       [&](std::string& reason) {
         fs::create_directories(outside);
         write_file(install / backup_dir / "y", "planted");
         std::error_code refused;
         fs::create_symlink(outside, install / backup_dir / "x", refused);
         reason = refused.message();
         add_change({"x/y", ChangeKind::replace, sha256_hex("planted"), sha256_hex("new"),
                     backup_dir + "/y", ""});
         add_change({"x", ChangeKind::remove, "", "", backup_dir + "/x", utf8_of(outside)});
         return !refused;
       },
       "更新记录中的路径经过将要恢复的链接：" + native("x/y")},
      {"a backup outside the backup root",
       [&](std::string&) {
         write_file(install / "Ostrelle.exe.bak", "old app");
         journal.changes[0].backup = "Ostrelle.exe.bak";
         write_journal(install, journal);
         return true;
       },
       "更新记录中的备份不在备份目录中：Ostrelle.exe.bak"},
      {"the first change's backup is damaged",
       [&](std::string&) {
         write_file(install / backup_dir / "Ostrelle.exe", "something else");
         return true;
       },
       "备份缺失或已损坏：Ostrelle.exe"},
      {"the first change's backup is missing",
       [&](std::string&) { return fs::remove(install / backup_dir / "Ostrelle.exe"); },
       "备份缺失或已损坏：Ostrelle.exe"},
  };
  expect_each_refused_changing_nothing(cases);
}

// The journal is read only when it is a regular file at its place, no larger than any journal a
// run writes; anything else is refused, named, and kept, and nothing changes.
TEST_F(InterruptedRun, AJournalThatIsNotARegularFileOfAPossibleSizeIsRefusedAndKept) {
  const fs::path place = journal_path(install);
  const std::string not_regular = "更新记录不是普通文件：" + native(std::string(JOURNAL));
  const std::vector<RefusalCase> cases = {
      {"a folder",
       [&](std::string&) {
         fs::remove(place);
         return fs::create_directory(place);
       },
       not_regular},
      {"a folder link",
       [&](std::string& reason) {
         fs::remove(place);
         fs::create_directories(outside);
         return test_support::make_folder_link(outside, place, reason);
       },
       not_regular},
      // A link is never followed, also when it leads to a genuine journal.
      {"a link to the journal moved out of the installation",
       [&](std::string& reason) {
         fs::create_directories(outside);
         fs::rename(place, outside / "update_journal.json");
         std::error_code refused;
         fs::create_symlink(outside / "update_journal.json", place, refused);
         reason = refused.message();
         return !refused;
       },
       not_regular},
      {"the journal's folder is a link that leads out",
       [&](std::string& reason) {
         fs::create_directories(outside);
         fs::rename(install / "assets", outside / "assets");
         return test_support::make_folder_link(outside / "assets", install / "assets", reason);
       },
       "更新记录位于安装目录之外：" + native(std::string(JOURNAL))},
      {"a file larger than any journal a run writes",
       [&](std::string&) {
         fs::resize_file(place, MAX_JOURNAL_BYTES + 1);
         return true;
       },
       "更新记录过大：" + native(std::string(JOURNAL)) + "（" +
           std::to_string(MAX_JOURNAL_BYTES + 1) + " 字节，上限 " +
           std::to_string(MAX_JOURNAL_BYTES) + " 字节）"},
  };
  expect_each_refused_changing_nothing(cases);
}

// A journal is refused as soon as its text takes a shape that no run writes: the parser never
// builds more than a genuine journal of the same size costs. Each case differs from a genuine
// journal in its changes only.
TEST_F(InterruptedRun, AJournalOfAnotherShapeIsRefusedAsItIsRead) {
  const auto journal_of = [](const std::string& changes) {
    return R"({"backupDir":"assets/update_backup/100","format":"updater-journal-1",)"
           R"("run":"varnel_update_test","started":"2026-12-17T10:00:00Z","changes":[)" +
           changes + "]}";
  };
  const std::string change = R"({"path":"Ostrelle.exe","kind":"replace","oldSha256":")" +
                             sha256_hex("old app") + R"(","newSha256":")" + sha256_hex("new app") +
                             R"(","backup":"assets/update_backup/100/Ostrelle.exe")";
  const auto write_it = [&](const std::string& text) {
    return [this, text](std::string&) {
      write_file(journal_path(install), text);
      return true;
    };
  };
  // Empty objects take 3 bytes of the text each, far less than any change does.
  std::string empty_objects;
  for (std::size_t i = 0; i <= (MAX_JOURNAL_BYTES / 128); ++i) {
    empty_objects += i == 0 ? "{}" : ",{}";
  }
  const std::string unknown = "the update journal has an unknown format";
  const std::vector<RefusalCase> cases = {
      {"values nested in a change",
       write_it(
           journal_of(R"({"path":)" + std::string(10000, '[') + std::string(10000, ']') + "}")),
       unknown},
      {"more changes than a journal of the bound can hold", write_it(journal_of(empty_objects)),
       unknown},
      {"a change with more fields than a change has",
       write_it(journal_of(change + R"(,"a":"","b":"","c":"","d":""})")), unknown},
  };
  expect_each_refused_changing_nothing(cases);
}

// Every journal that a run writes can be read back: a plan whose journal would pass the bound is
// refused before anything is written.
TEST(JournalBound, APlanWhoseJournalWouldPassTheBoundIsRefusedBeforeItIsWritten) {
  TempDir dir;
  const fs::path install = dir / "app";
  fs::create_directories(install / "assets");
  Journal journal{"varnel_update_big", "2026-12-17T10:00:00Z", "assets/update_backup/100", {}};
  // A deleted link whose text fills the journal: the one field that the plan does not take from
  // the manifest.
  journal.changes.push_back({"lib/libfoo.so", ChangeKind::remove, "", "",
                             "assets/update_backup/100/lib/libfoo.so",
                             std::string(MAX_JOURNAL_BYTES, 'x')});
  EXPECT_EQ(refusal_of([&] { write_journal(install, journal); }),
            "本次更新改动的文件过多，更新记录将超过 " + std::to_string(MAX_JOURNAL_BYTES >> 20) +
                " MB 的上限。");
  EXPECT_EQ(tree_of(install), (Tree{{"assets", "<folder>"}}));
}

// The leftovers of killed runs and recoveries carry the updater's own names in their exact form
// (a prefix and 12 lowercase letters or digits). Every start removes those, with or without a
// journal to recover, and leaves every other name, also one that merely begins like them.
TEST_F(InterruptedRun, EveryStartRemovesExactlyTheUpdatersOwnScratchNames) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"assets/.update_log_0a1b2c3d4e5f", true},       // the log, being written
      {"lib/.update_case_0a1b2c3d4e5f", true},         // a file between two spellings
      {"lib/.update_restore_0a1b2c3d4e5f", true},      // a restore, not yet renamed
      {"plugins/.update_restore_zzzzzzzzzzzz", true},  // beside a file that the run created
      {"assets/.update_error_0a1b2c3d4e5f", true},     // the failure record, being written
      {"assets/.update_journal_0a1b2c3d4e5f", true},   // a journal, not yet in its place
      {"lib/.update_restore_notes.txt", false},        // the user's own name beside a restore
      {"assets/.update_journal_mine", false},
      {"assets/.update_log_0a1b2c3d4e5", false},       // one character short
      {"lib/.update_case_ABCDEFGHIJKL", false},        // capitals
      {"lib/x.update_restore_0a1b2c3d4e5f", false},    // a name that merely holds one
      {"账号文件夹/.update_log_0a1b2c3d4e5f", false},  // the user's data
  };
  for (const bool with_journal : {true, false}) {
    fs::remove_all(install);
    make_interrupted_state();
    if (!with_journal) {
      fs::remove(journal_path(install));
    }
    for (const auto& [name, goes] : names) {
      write_file(install / path_from_utf8(name), "scratch");
    }
    EXPECT_EQ(recover_interrupted_update(install), with_journal);
    for (const auto& [name, goes] : names) {
      EXPECT_EQ(fs::exists(install / path_from_utf8(name)), !goes)
          << name << (with_journal ? ", recovering a run" : ", nothing to recover");
    }
  }
}

#ifndef _WIN32
// What would make a reading by name wait for ever or read for ever: nothing waits, nothing is read.
TEST_F(InterruptedRun, AJournalThatWouldNeverEndIsRefusedUnread) {
  const fs::path place = journal_path(install);
  const std::string not_regular = "更新记录不是普通文件：" + std::string(JOURNAL);
  expect_each_refused_changing_nothing({
      {"a FIFO",
       [&](std::string& reason) {
         fs::remove(place);
         const bool made = ::mkfifo(place.c_str(), 0600) == 0;
         reason = made ? "" : std::strerror(errno);
         return made;
       },
       not_regular},
      {"a link to an endless device",
       [&](std::string&) {
         fs::remove(place);
         fs::create_symlink("/dev/zero", place);
         return true;
       },
       not_regular},
  });
}
#endif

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
