// The progress window with the engine's own calls behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/layout.h"
#include "base/text.h"
#include "short_lived_child.h"
#include "test_support.h"
#include "transaction/run_lock.h"
#include "ui_gui_fixture.h"
#include "update_progress_window.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The engine's real wait and its reports; the transaction is replaced by one that reports its
// first milestone and fails, which ends the run quickly.
TEST(ProgressWindowWithEngine, ParentWaitReportsOnlyForAPositiveParentId) {
  SKIP_WITHOUT_DISPLAY();
  // A real process that ends by itself gives the third case something to wait on, so the real wait
  // can return without the test having to stop anything.
  test_support::ShortLivedChild child(std::chrono::milliseconds(400));
  struct Case {
    std::int64_t parent_pid;
    int first_percent;
  };
  // With a parent id of 0 or -7 the real wait stays silent, so the first report seen is the 12
  // from the replaced transaction. With the child's id the wait itself reports 5 first.
  const Case cases[] = {{0, 12}, {-7, 12}, {child.pid(), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent_pid);
    TempDir dir;
    UpdateOptions options;
    options.package = utf8_of(dir / "p.zip");
    options.install_dir = utf8_of(dir / "app");
    options.parent_pid = c.parent_pid;
    options.current_code = 1;

    struct Reports {
      std::mutex mutex;
      std::vector<int> percents;
    };
    // Shared ownership keeps the copies alive for callbacks held by the worker, which can run on
    // after the window has gone.
    auto reports = std::make_shared<Reports>();
    // Passes every report on to the window and keeps a copy.
    auto tee = [reports](const ProgressCallback& progress) {
      return ProgressCallback([reports, progress](int percent, const std::string& message) {
        {
          // The lock covers just the copy. It is released before the report is passed on, so the
          // window's callback never runs under this mutex.
          std::lock_guard lock(reports->mutex);
          reports->percents.push_back(percent);
        }
        progress(percent, message);
      });
    };
    EngineCalls calls = real_engine_calls();
    // The real call is copied out before the field is overwritten, because the replacement below
    // still has to reach it.
    const auto real_wait = calls.wait_for_parent;
    calls.wait_for_parent = [real_wait, tee](std::int64_t pid, const ProgressCallback& progress) {
      real_wait(pid, tee(progress));
    };
    // The return type is spelled out because the body only throws. It would otherwise be deduced
    // as void, which does not fit a call that returns a path.
    calls.apply_update = [tee](const fs::path&, const fs::path&, std::int64_t,
                               const ProgressCallback& progress) -> fs::path {
      tee(progress)(12, "正在读取差分更新包…");
      throw UpdateApplyError("不是受支持的Varnel差分包。");
    };

    UpdateProgressWindow window(options, calls);
    testing::GuiScript script(window);
    // A failed run leaves the window open, so the script has to press the button for run() to
    // return.
    script.when(
        "the run has failed", [&] { return window.finished(); },
        [&] { window.press_close_button(); });
    EXPECT_EQ(window.run(), 1);
    std::lock_guard lock(reports->mutex);
    // front() and back() on an empty vector are undefined, so the test stops here if nothing was
    // reported.
    ASSERT_FALSE(reports->percents.empty());
    // For parent id 0 the list is just 12, so first and last are the same report. For the child it
    // starts with 5 and still ends with 12, which shows that the transaction was reached after the
    // wait.
    EXPECT_EQ(reports->percents.front(), c.first_percent);
    EXPECT_EQ(reports->percents.back(), 12);
  }
}

// A second updater on an installation that another run holds: turned away before it waits or
// touches anything, the reason in the window, and no failure record (the record, like the rest of
// the directory, belongs to the run that holds it).
TEST(ProgressWindowWithEngine, ARunThatFindsTheInstallationLockedIsTurnedAwayAtOnce) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  const fs::path install = dir / "app";
  test_support::write_file(install / "Ostrelle.exe", "app");
  // Held until the test ends, so the run below meets an installation that is already taken.
  const auto held = lock_install_dir(install);
  // Taken after the lock, so whatever locking leaves in the folder is already part of the state
  // compared at the end.
  const auto before = test_support::snapshot_tree(install);
  UpdateOptions options;
  options.package = utf8_of(dir / "p.zip");
  options.install_dir = utf8_of(install);
  options.current_code = 1;
  // Atomic because the engine calls and the test body may touch it from different threads, and
  // shared so that the calls can outlive this scope.
  auto engine_called = std::make_shared<std::atomic<bool>>(false);
  // The two calls replaced below merely raise a flag. The others stay real, so the refusal comes
  // from the engine itself.
  EngineCalls calls = real_engine_calls();
  calls.wait_for_parent = [engine_called](std::int64_t, const ProgressCallback&) {
    *engine_called = true;
  };
  calls.apply_update = [engine_called](const fs::path&, const fs::path&, std::int64_t,
                                       const ProgressCallback&) -> fs::path {
    *engine_called = true;
    return {};
  };
  UpdateProgressWindow window(options, calls);
  testing::GuiScript script(window);
  script.when(
      "the run has failed", [&] { return window.finished(); },
      [&] {
        EXPECT_EQ(window.status_text(), "更新失败");
        EXPECT_EQ(window.hint_text(), "失败原因：另一个更新程序正在更新此软件，请等待它完成。");
        window.press_close_button();
      });
  EXPECT_EQ(window.run(), 1);
  EXPECT_FALSE(*engine_called);
  // An equal tree also rules out a new assets/update_error.txt.
  EXPECT_EQ(test_support::snapshot_tree(install), before);
}

// An update cut off before it committed: the next run reports its recovery, puts the old release
// back from the backups before the transaction starts, and then goes on.
TEST(ProgressWindowWithEngine, AnInterruptedUpdateIsRecoveredBeforeTheUpdate) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  const fs::path install = dir / "app";
  test_support::write_file(install / "Ostrelle.exe", "new app");
  test_support::write_file(install / "added.txt", "added by the run");
  test_support::write_file(install / "assets/update_backup/1/Ostrelle.exe", "old app");
  // The hashes are computed from the same strings written to the files above: the installed files
  // match newSha256 and the backup matches oldSha256. Change a text in one place only and the
  // journal no longer describes the folder. The created file has no old hash and no backup, so
  // undoing it means removing it.
  const std::string journal = R"({"format": "updater-journal-1", "run": "varnel_update_x",
    "started": "2026-12-17T10:00:00Z", "backupDir": "assets/update_backup/1", "changes": [
    {"path": "Ostrelle.exe", "kind": "replace", "oldSha256": ")" +
                              test_support::sha256_hex("old app") + R"(", "newSha256": ")" +
                              test_support::sha256_hex("new app") +
                              R"(", "backup": "assets/update_backup/1/Ostrelle.exe"},
    {"path": "added.txt", "kind": "create", "oldSha256": "", "newSha256": ")" +
                              test_support::sha256_hex("added by the run") +
                              R"(", "backup": ""}]})";
  test_support::write_file(install / path_from_utf8(JOURNAL), journal);

  UpdateOptions options;
  options.package = utf8_of(dir / "p.zip");
  options.install_dir = utf8_of(install);
  options.current_code = 1;
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> reports;
    std::string app_when_applied;
    // Starts as true so that the final check for false can pass only if the replaced transaction
    // really ran and looked.
    bool added_when_applied = true;
  };
  auto seen = std::make_shared<Seen>();
  EngineCalls calls = real_engine_calls();
  const auto real_recover = calls.recover_interrupted_update;
  calls.recover_interrupted_update = [seen, real_recover](const fs::path& dir,
                                                          const ProgressCallback& progress) {
    return real_recover(dir, [seen, progress](int percent, const std::string& message) {
      {
        std::lock_guard lock(seen->mutex);
        seen->reports.push_back(std::to_string(percent) + " " + message);
      }
      progress(percent, message);
    });
  };
  // Stands in for the transaction and notes what it finds on disk, which is the state the recovery
  // left behind.
  calls.apply_update = [seen, install](const fs::path&, const fs::path&, std::int64_t,
                                       const ProgressCallback&) {
    std::lock_guard lock(seen->mutex);
    seen->app_when_applied = test_support::read_file(install / "Ostrelle.exe");
    seen->added_when_applied = fs::exists(install / "added.txt");
    return install / "Ostrelle.exe";
  };
  // The executable here is a plain text file, so the relaunch is replaced by a call that does
  // nothing.
  calls.launch_application = [](const fs::path&) {};
  UpdateProgressWindow window(options, calls);
  testing::GuiScript script(window);
  script.when(
      "the run has ended", [&] { return window.finished(); }, [&] { window.request_close(); });
  EXPECT_EQ(window.run(), 0);
  std::lock_guard lock(seen->mutex);
  // Exactly one report is expected from the recovery, stored as percent, space and message.
  EXPECT_EQ(seen->reports, std::vector<std::string>{"8 正在恢复上次中断的更新…"});
  EXPECT_EQ(seen->app_when_applied, "old app");
  EXPECT_FALSE(seen->added_when_applied);
  EXPECT_FALSE(fs::exists(install / path_from_utf8(JOURNAL)));
}

}  // namespace
}  // namespace updater
