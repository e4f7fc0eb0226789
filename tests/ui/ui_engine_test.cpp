// The progress window with the engine's own calls behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "short_lived_child.h"
#include "test_support.h"
#include "base/text.h"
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
  test_support::ShortLivedChild child(std::chrono::milliseconds(400));
  struct Case {
    std::int64_t parent_pid;
    int first_percent;
  };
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
    auto reports = std::make_shared<Reports>();
    // Passes every report on to the window and keeps a copy.
    auto tee = [reports](const ProgressCallback& progress) {
      return ProgressCallback([reports, progress](int percent, const std::string& message) {
        {
          std::lock_guard lock(reports->mutex);
          reports->percents.push_back(percent);
        }
        progress(percent, message);
      });
    };
    EngineCalls calls = real_engine_calls();
    const auto real_wait = calls.wait_for_parent;
    calls.wait_for_parent = [real_wait, tee](std::int64_t pid, const ProgressCallback& progress) {
      real_wait(pid, tee(progress));
    };
    calls.apply_update = [tee](const fs::path&, const fs::path&, std::int64_t,
                               const ProgressCallback& progress) -> fs::path {
      tee(progress)(12, "正在读取差分更新包…");
      throw UpdateApplyError("不是受支持的Varnel差分包。");
    };

    UpdateProgressWindow window(options, calls);
    testing::GuiScript script(window);
    script.when(
        "the run has failed", [&] { return window.finished(); },
        [&] { window.press_close_button(); });
    EXPECT_EQ(window.run(), 1);
    std::lock_guard lock(reports->mutex);
    ASSERT_FALSE(reports->percents.empty());
    EXPECT_EQ(reports->percents.front(), c.first_percent);
    EXPECT_EQ(reports->percents.back(), 12);
  }
}

}  // namespace
}  // namespace updater
