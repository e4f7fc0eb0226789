// The progress window driven through its whole life in a real window, with the engine replaced
// by scripted calls so that every timing case is deterministic.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/generic/stattextg.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "test_support.h"
#include "ui_gui_fixture.h"
#include "update_progress_window.h"
#include "window_geometry.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::TempDir;
using testing::Gate;
using testing::GuiScript;
using testing::Shown;

// The expected texts are spelled out here instead of being taken from the window's code, so a
// changed wording shows up as a failing test.
const std::string PREPARING = "正在准备更新…";
const std::string INITIAL_HINT = "更新期间请勿关闭电脑或移动软件文件。";
const std::string STILL_RUNNING = "更新正在进行，请等待完成后自动重启软件。";
const std::string CLEANING = "正在清理更新缓存和旧版本备份…";
const std::string SUCCEEDED = "更新完成，正在重新打开软件…";
const std::string SUCCEEDED_HINT = "请稍候，软件将自动启动。";
const std::string FAILED = "更新失败";
const std::string RELAUNCH_FAILED = "更新已完成，但自动重启失败";

// The app folder is named but not created. A parent id of 0 means there is no parent to wait for,
// and the package name is not ASCII, so paths have to survive the conversion to and from UTF-8.
UpdateOptions options_in(const TempDir& dir) {
  UpdateOptions options;
  options.package = utf8_of(dir / "更新包.zip");
  options.install_dir = utf8_of(dir / "app");
  options.parent_pid = 0;
  options.current_code = 7;
  return options;
}

fs::path failure_record(const UpdateOptions& options) {
  return path_from_utf8(options.install_dir) / "assets" / "update_error.txt";
}

// Engine calls that succeed at once and count the relaunches.
struct Launches {
  std::mutex mutex;
  std::vector<fs::path> paths;
  Clock::time_point last;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return paths.size();
  }
};

// The calls share ownership of the counter, so a worker that outlives the test body still has a
// valid one. The path returned by apply_update is the one the window later hands to
// launch_application. Fields not set here keep their defaults.
EngineCalls quick_success(const std::shared_ptr<Launches>& launches) {
  EngineCalls calls;
  calls.wait_for_parent = [](std::int64_t, const ProgressCallback&) {};
  calls.apply_update = [](const fs::path&, const fs::path& install_dir, std::int64_t,
                          const ProgressCallback&) { return install_dir / "Ostrelle.exe"; };
  calls.cleanup_successful_update = [](const fs::path&, const fs::path&) {};
  calls.launch_application = [launches](const fs::path& path) {
    std::lock_guard lock(launches->mutex);
    launches->paths.push_back(path);
    launches->last = Clock::now();
  };
  return calls;
}

TEST(WindowOrigin, CentresAndClampsToTheScreen) {
  struct Case {
    int screen_width, screen_height, x, y;
  };
  // Each origin is half of what the screen leaves beside a 560x260 window, rounded down and never
  // below zero. For 1280x800 that is (1280-560)/2 = 360 and (800-260)/2 = 270. At 561x261 the
  // spare pixel halves to 0, and at 562x262 it gives 1. The axes are clamped separately: 300x1000
  // gives x = 0 but y = 370.
  const Case cases[] = {
      {1280, 800, 360, 270}, {1920, 1080, 680, 410}, {561, 261, 0, 0},
      {562, 262, 1, 1},      {560, 260, 0, 0},       {400, 200, 0, 0},
      {300, 1000, 0, 370},   {1000, 100, 220, 0},    {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const WindowOrigin origin = centred_window_origin(c.screen_width, c.screen_height);
    EXPECT_EQ(origin.x, c.x) << c.screen_width << "x" << c.screen_height;
    EXPECT_EQ(origin.y, c.y) << c.screen_width << "x" << c.screen_height;
  }
}

TEST(ProgressWindow, StartsCentredFixedAndInItsInitialState) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  auto launches = std::make_shared<Launches>();
  // run() is not called in this test, so the checks below see what the constructor alone has set
  // up.
  UpdateProgressWindow window(options_in(dir), quick_success(launches));
  wxFrame* frame = window.frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetTitle().utf8_string(), "软件更新");
  EXPECT_EQ(frame->GetClientSize(), wxSize(560, 260));
  // Equal minimum and maximum sizes fix the window, together with the missing resize border
  // checked below.
  EXPECT_EQ(frame->GetMinClientSize(), wxSize(560, 260));
  EXPECT_EQ(frame->GetMaxClientSize(), wxSize(560, 260));
  EXPECT_EQ(frame->GetWindowStyleFlag() & wxRESIZE_BORDER, 0);
  const wxSize screen = wxGetDisplaySize();
  const WindowOrigin origin = centred_window_origin(screen.GetWidth(), screen.GetHeight());
  EXPECT_EQ(frame->GetPosition(), wxPoint(origin.x, origin.y));

  EXPECT_EQ(window.status_text(), PREPARING);
  EXPECT_EQ(window.percent_text(), "0%");
  EXPECT_EQ(window.progress_value(), 0);
  EXPECT_EQ(window.hint_text(), INITIAL_HINT);
  EXPECT_FALSE(window.close_button_shown());
  EXPECT_FALSE(window.finished());
  // The exit code starts as failure, so a window that goes away before a success still returns 1.
  EXPECT_EQ(window.exit_code(), 1);
  EXPECT_EQ(launches->count(), 0u);
}

// Every line of the card and the close button lie inside the card's padding, one below the
// other, and every fixed text fits its label: nothing of the window's own text is cut.
TEST(ProgressWindow, ContentFitsTheFixedWindowWithTheCloseButtonShown) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  auto launches = std::make_shared<Launches>();
  UpdateProgressWindow window(options_in(dir), quick_success(launches));
  auto gate = std::make_shared<Gate>();
  // Replaced before run(), because the worker works on its own copies of the calls. Held at the
  // gate, it adds no events of its own to the two queued below.
  window.engine_calls().wait_for_parent = [gate](std::int64_t, const ProgressCallback&) {
    gate->wait();
  };
  const std::string long_reason(400, 'x');
  // Reporting 100 first puts the widest percent text on show, since a failure keeps the last
  // progress.
  window.events()->put(UpdateEvent::progress(100, "正在生成更新文件：assets/很长的文件名.dat"));
  window.events()->put(UpdateEvent::error(long_reason));

  GuiScript script(window);
  script.when(
      "the failure is shown", [&] { return window.close_button_shown(); },
      [&] {
        wxFrame* frame = window.frame();
        wxWindow* card = nullptr;
        // The card is reached through the widget tree: the frame holds a backdrop and the backdrop
        // holds the card. The loops keep the last grandchild they meet, so another widget at that
        // level would change what is measured.
        for (wxWindow* backdrop : frame->GetChildren()) {
          for (wxWindow* candidate : backdrop->GetChildren()) {
            card = candidate;
          }
        }
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->GetPosition(), wxPoint(18, 18));
        EXPECT_EQ(card->GetSize(), wxSize(560 - 2 * 18, 260 - 2 * 18));
        // The padding is 30 pixels at the sides and 24 above and below, in the card's own
        // coordinates, which child positions use too. The card is 524x224, so the inner area is
        // 464x176.
        const wxRect inner(30, 24, card->GetSize().x - 60, card->GetSize().y - 48);
        std::vector<wxWindow*> shown;
        for (wxWindow* widget : card->GetChildren()) {
          if (widget->IsShown()) {
            shown.push_back(widget);
          }
        }
        for (std::size_t i = 0; i < shown.size(); ++i) {
          const wxRect rect = shown[i]->GetRect();
          EXPECT_TRUE(inner.Contains(rect))
              << shown[i]->GetClassInfo()->GetClassName() << " at " << rect.x << "," << rect.y
              << " " << rect.width << "x" << rect.height;
          // Starting at i + 1 compares each pair once and never a widget with itself.
          for (std::size_t j = i + 1; j < shown.size(); ++j) {
            EXPECT_FALSE(rect.Intersects(shown[j]->GetRect()))
                << shown[i]->GetClassInfo()->GetClassName() << " overlaps "
                << shown[j]->GetClassInfo()->GetClassName();
          }
          if (auto* label = dynamic_cast<wxGenericStaticText*>(shown[i])) {
            // The sample mixes a Chinese character with a Latin letter that has a descender, so
            // the row must be tall enough for both scripts.
            EXPECT_GE(rect.height, label->GetTextExtent(wxString::FromUTF8("正Ag")).y);
            // Without this style a label resizes itself to a new text, and a long reason would
            // push it out of the card.
            EXPECT_EQ(label->GetWindowStyleFlag() & wxST_NO_AUTORESIZE, wxST_NO_AUTORESIZE);
          }
          if (auto* button = dynamic_cast<wxButton*>(shown[i])) {
            // Comparing right edges instead of positions lets the button grow with its text and
            // font.
            EXPECT_EQ(rect.GetRight(), inner.GetRight()) << "the close button sits at the right";
            const wxSize text = button->GetTextExtent(button->GetLabel());
            EXPECT_GE(rect.width, text.x + 44);
            EXPECT_GE(rect.height, text.y + 12);
          }
        }

        // The texts each label can get, measured in the label's own font.
        std::vector<wxGenericStaticText*> by_row;
        // Hidden labels are collected as well. The order of children follows their creation, and
        // the index is used as the row below: title, status, percent, hint.
        for (wxWindow* widget : card->GetChildren()) {
          if (auto* label = dynamic_cast<wxGenericStaticText*>(widget)) {
            by_row.push_back(label);
          }
        }
        // The rows are addressed by index from here on, so a different number of labels has to
        // stop the check.
        ASSERT_EQ(by_row.size(), 4u);
        // One list of possible texts for each label, in the same order as by_row. Reports that
        // name a file are left out because a path can have any length.
        const std::vector<std::vector<std::string>> texts = {
            {"正在更新Ostrelle"},
            {PREPARING, STILL_RUNNING, SUCCEEDED, FAILED, RELAUNCH_FAILED, CLEANING,
             "正在等待主程序安全退出…", "正在读取差分更新包…", "正在校验更新清单…",
             "更新文件校验完成…"},
            {"0%", "100%"},
            {INITIAL_HINT, SUCCEEDED_HINT}};
        for (std::size_t row = 0; row < texts.size(); ++row) {
          for (const std::string& text : texts[row]) {
            EXPECT_LE(by_row[row]->GetTextExtent(wxString::FromUTF8(text)).x,
                      by_row[row]->GetSize().x)
                << text;
          }
        }
        // A reason far wider than the window leaves the label's width alone.
        EXPECT_EQ(by_row[3]->GetSize().x, inner.width);
        // The label keeps the whole reason as its text even where it is too wide to be seen.
        EXPECT_EQ(window.hint_text(), "失败原因：" + long_reason);
        window.press_close_button();
      });
  EXPECT_EQ(window.run(), 1);
  // The worker is still held when run() returns. Opening the gate lets it go on at once instead of
  // sitting out the limit of wait().
  gate->open();
}

struct Report {
  int percent;
  std::string message;
};

TEST(ProgressWindow, SuccessShowsEveryReportInOrderThenRelaunchesAndCloses) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  UpdateOptions options = options_in(dir);
  // Unusual values make a mix-up visible: neither is a default, and the negative code must reach
  // the engine unchanged.
  options.parent_pid = 4242;
  options.current_code = -3;
  // Built with empty calls because of a circle: the scripted calls need the log, the log belongs
  // to the script, and the script needs the window. The calls are filled in through engine_calls()
  // before run().
  UpdateProgressWindow window(options, {});
  GuiScript script(window);
  const auto log = script.log();

  const std::vector<Report> reports = {{5, "正在等待主程序安全退出…"},
                                       {12, "正在读取差分更新包…"},
                                       {20, "正在校验更新清单…"},
                                       {47, "正在生成更新文件：a.txt"},
                                       {70, "正在生成更新文件：子目录/b.txt"},
                                       {81, "正在备份并替换：a.txt"},
                                       {90, "正在备份并替换：子目录/b.txt"},
                                       {96, "更新文件校验完成…"}};

  struct Seen {
    std::mutex mutex;
    std::int64_t parent_pid = 0, current_code = 0;
    fs::path package, install_dir, cleanup_package, cleanup_install_dir;
    std::vector<fs::path> launches;
    Clock::time_point cleaned, launched;
  };
  auto seen = std::make_shared<Seen>();
  // Each report waits until the window has shown it, so that every one gets its own tick.
  auto report = [log](const ProgressCallback& progress, const Report& r) {
    // Without the wait that follows, several reports could be taken in one tick and only the last
    // of them would ever be seen.
    progress(r.percent, r.message);
    EXPECT_TRUE(log->wait_for_status(r.message)) << r.message;
  };
  EngineCalls& calls = window.engine_calls();
  // Captures by value, so the call owns its copies of the reports and the shared record and does
  // not depend on this function's locals.
  calls.wait_for_parent = [=](std::int64_t pid, const ProgressCallback& progress) {
    seen->parent_pid = pid;
    report(progress, reports[0]);
  };
  calls.apply_update = [=](const fs::path& package, const fs::path& install_dir, std::int64_t code,
                           const ProgressCallback& progress) {
    seen->package = package;
    seen->install_dir = install_dir;
    seen->current_code = code;
    // Starts at 1 because the first report was already sent by the wait for the parent.
    for (std::size_t i = 1; i < reports.size(); ++i) {
      report(progress, reports[i]);
    }
    return install_dir / "Ostrelle.exe";
  };
  calls.cleanup_successful_update = [=](const fs::path& package, const fs::path& install_dir) {
    seen->cleanup_package = package;
    seen->cleanup_install_dir = install_dir;
    // The cleaning text comes from the window's own code, not from a scripted report. Waiting for
    // it gives that text a tick of its own before the success event replaces it.
    EXPECT_TRUE(log->wait_for_status(CLEANING));
    // Taken as the last act of the clean-up, so the delay measured from here includes the whole
    // time before the relaunch.
    seen->cleaned = Clock::now();
  };
  calls.launch_application = [=](const fs::path& path) {
    seen->launches.push_back(path);
    seen->launched = Clock::now();
  };

  const int status = window.run();
  const Clock::time_point returned = Clock::now();

  EXPECT_EQ(status, 0);
  EXPECT_FALSE(window.window_exists());
  // The full expected run is the initial text, the eight reports, then cleaning and success. The
  // bar goes 0, 5, 12, 20, 47, 70, 81, 90, 96, 98, 100.
  std::vector<std::string> expected_statuses = {PREPARING};
  std::vector<int> expected_bars = {0};
  for (const Report& r : reports) {
    expected_statuses.push_back(r.message);
    expected_bars.push_back(r.percent);
  }
  expected_statuses.insert(expected_statuses.end(), {CLEANING, SUCCEEDED});
  expected_bars.insert(expected_bars.end(), {98, 100});
  EXPECT_EQ(log->statuses(), expected_statuses);
  std::vector<int> bars;
  for (const Shown& shown : log->states()) {
    // Checked for each sampled state, so a tick that updated the bar but not the text beside it
    // would be caught.
    EXPECT_EQ(shown.percent, std::to_string(shown.bar) + "%");
    EXPECT_FALSE(shown.close_button);
    EXPECT_EQ(shown.hint, shown.status == SUCCEEDED ? SUCCEEDED_HINT : INITIAL_HINT);
    // Neighbouring repeats are folded, because two states may differ in a text and still share a
    // bar value.
    if (bars.empty() || bars.back() != shown.bar) {
      bars.push_back(shown.bar);
    }
  }
  EXPECT_EQ(bars, expected_bars);

  const fs::path package = path_from_utf8(options.package);
  const fs::path install_dir = path_from_utf8(options.install_dir);
  EXPECT_EQ(seen->parent_pid, 4242);
  EXPECT_EQ(seen->current_code, -3);
  EXPECT_EQ(seen->package, package);
  EXPECT_EQ(seen->install_dir, install_dir);
  EXPECT_EQ(seen->cleanup_package, package);
  EXPECT_EQ(seen->cleanup_install_dir, install_dir);
  ASSERT_EQ(seen->launches, std::vector<fs::path>{install_dir / "Ostrelle.exe"});
  // The success event is taken after the clean-up returned, so these are lower bounds.
  EXPECT_GE(seen->launched - seen->cleaned, 700ms);
  // The window stays for at least 1.2 seconds after the relaunch before run() returns, just as the
  // success text is shown for at least 0.7 seconds before it.
  EXPECT_GE(returned - seen->launched, 1200ms);
  EXPECT_FALSE(fs::exists(failure_record(options)));
}

struct FailureCase {
  const char* name;
  const char* failing_step;  // "wait", "apply" or "cleanup"
  // Called twice for a case: once inside the engine call, and once in message_of to learn the
  // expected text.
  std::function<void()> raise;
  // Follows from the step that fails: 0 for the wait, which reports nothing, 20 after the two
  // reports of the transaction, and 98 for the clean-up, which the window announces before it
  // calls it.
  int bar;  // the last progress shown before the failure
  // The reason as the window shows it and the record holds it, when that differs from the message.
  std::string shown = {};
};

// Takes the expected reason from the exception itself, since the wording of a filesystem_error
// depends on the standard library. Returns an empty text if nothing is thrown.
std::string message_of(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

TEST(ProgressWindow, FailureInAnyStepIsShownRecordedAndClosedByTheButton) {
  SKIP_WITHOUT_DISPLAY();
  // In the last case the byte C4 would need a continuation byte after it, but E3 is not one, and
  // E3 is itself followed by a plain dot. Neither forms a character, so both are shown as escapes.
  const FailureCase cases[] = {
      {"wait times out", "wait", [] { throw UpdateApplyError("等待主程序退出超时。"); }, 0},
      {"apply refuses", "apply", [] { throw UpdateApplyError("差分包基础版本与当前软件不一致。"); },
       20},
      {"apply meets a file-system error", "apply",
       [] {
         throw fs::filesystem_error("cannot copy", fs::path("/a/旧.txt"), fs::path("/b"),
                                    std::make_error_code(std::errc::permission_denied));
       },
       20},
      {"clean-up cannot resolve a path", "cleanup",
       [] { throw std::runtime_error("cannot resolve /nowhere"); }, 98},
      // A path given on the command line in another character set: the window and the record
      // show each of its stray bytes as an escape, and stay UTF-8.
      {"a message that is not UTF-8", "apply",
       [] { throw std::runtime_error("cannot open /tmp/\xC4\xE3.zip"); }, 20,
       "cannot open /tmp/\\xC4\\xE3.zip"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const UpdateOptions options = options_in(dir);
    // An earlier run's record is replaced, not appended to.
    test_support::write_file(failure_record(options), "an older, much longer failure record text");
    // A string of its own, so that the step is compared by content and each engine call carries a
    // copy.
    const std::string step = c.failing_step;
    auto launches = std::make_shared<Launches>();
    // Counts clean-ups to show that one is tried only after the transaction has succeeded.
    auto cleanups = std::make_shared<std::atomic<int>>(0);
    EngineCalls calls = quick_success(launches);
    calls.wait_for_parent = [=](std::int64_t, const ProgressCallback&) {
      if (step == "wait")
        c.raise();
    };
    calls.apply_update = [=](const fs::path&, const fs::path& install_dir, std::int64_t,
                             const ProgressCallback& progress) {
      progress(12, "正在读取差分更新包…");
      progress(20, "正在校验更新清单…");
      if (step == "apply")
        c.raise();
      return install_dir / "Ostrelle.exe";
    };
    calls.cleanup_successful_update = [=](const fs::path&, const fs::path&) {
      ++*cleanups;
      if (step == "cleanup")
        c.raise();
    };
    UpdateProgressWindow window(options, calls);
    GuiScript script(window);
    // Filled while the window is open and checked after run(), when the widgets can no longer be
    // read.
    Shown failed;
    script.when(
        "the failure is shown", [&] { return window.finished(); },
        [&] {
          failed = {window.status_text(), window.percent_text(), window.progress_value(),
                    window.hint_text(), window.close_button_shown()};
          EXPECT_EQ(window.exit_code(), 1);
        });
    // Gives a window that closed itself after a failure the time to do so, which the next step
    // would then miss.
    script.pause(300ms);
    script.when(
        "the window is still open", [&] { return window.window_exists(); },
        [&] { window.press_close_button(); });

    EXPECT_EQ(window.run(), 1);
    const std::string reason = c.shown.empty() ? message_of(c.raise) : c.shown;
    EXPECT_EQ(failed.status, FAILED);
    EXPECT_EQ(failed.hint, "失败原因：" + reason);
    EXPECT_EQ(failed.bar, c.bar);
    EXPECT_EQ(failed.percent, std::to_string(c.bar) + "%");
    EXPECT_TRUE(failed.close_button);
    // The file must hold exactly the reason, without the prefix the window puts before it and
    // without a rest of the older, longer text.
    EXPECT_EQ(test_support::read_file(failure_record(options)), reason);
    EXPECT_EQ(cleanups->load(), step == "cleanup" ? 1 : 0);
    EXPECT_EQ(launches->count(), 0u);
  }
}

TEST(ProgressWindow, CloseRequestWhileRunningOnlyChangesTheStatus) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  auto launches = std::make_shared<Launches>();
  UpdateProgressWindow window(options_in(dir), quick_success(launches));
  GuiScript script(window);
  const auto log = script.log();
  // Keeps the run in its first step, so the close requests are sure to arrive while the update is
  // going on.
  auto gate = std::make_shared<Gate>();
  window.engine_calls().wait_for_parent = [gate](std::int64_t, const ProgressCallback&) {
    gate->wait();
  };
  window.engine_calls().apply_update = [log](const fs::path&, const fs::path& install_dir,
                                             std::int64_t, const ProgressCallback& progress) {
    progress(12, "正在读取差分更新包…");
    // Holds the worker until the text has been on show, as the list of statuses at the end expects
    // each one.
    EXPECT_TRUE(log->wait_for_status("正在读取差分更新包…"));
    return install_dir / "Ostrelle.exe";
  };
  window.engine_calls().cleanup_successful_update = [log](const fs::path&, const fs::path&) {
    EXPECT_TRUE(log->wait_for_status(CLEANING));
  };
  script.pause(200ms);
  script.when(
      "the update is running", [] { return true; },
      [&] {
        // Asked twice, since a second request must be refused just like the first.
        window.request_close();
        window.request_close();
        EXPECT_TRUE(window.window_exists());
        EXPECT_EQ(window.status_text(), STILL_RUNNING);
        // Only the status line changes: percent, hint and exit code stay as they were.
        EXPECT_EQ(window.percent_text(), "0%");
        EXPECT_EQ(window.hint_text(), INITIAL_HINT);
        EXPECT_FALSE(window.finished());
        EXPECT_EQ(window.exit_code(), 1);
      });
  // A close that was merely put off would take effect during this pause.
  script.pause(300ms);
  script.when(
      "the window is still open", [&] { return window.window_exists(); }, [&] { gate->open(); });

  EXPECT_EQ(window.run(), 0);
  // Changes nothing when the script has already opened the gate. It matters when the script gave
  // up earlier, because the worker would still be held.
  gate->open();
  // The refusal text lasts until the next report replaces it, and the run then goes on as usual.
  const std::vector<std::string> expected = {PREPARING, STILL_RUNNING, "正在读取差分更新包…",
                                             CLEANING, SUCCEEDED};
  EXPECT_EQ(log->statuses(), expected);
  // The refused requests leave no trace: the application is still started, and started once.
  EXPECT_EQ(launches->count(), 1u);
}

// A close request once the run has finished closes the window at once, whatever is pending.
TEST(ProgressWindow, CloseRequestAfterTheRunEndsTheWindowWithItsStatus) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    bool update_fails;
    bool relaunch_fails;
    bool wait_for_relaunch;  // close only after the relaunch was tried
    int exit_code;
    std::size_t launches;
  };
  // The columns after the name are update_fails, relaunch_fails, wait_for_relaunch, exit code and
  // launches. The first case closes as soon as the run has finished, during the delay before the
  // relaunch, so it expects 0 launches and still exits with 0. A failed relaunch counts as one
  // launch but exits with 1, although the update itself went through.
  const Case cases[] = {
      {"succeeded, before the relaunch", false, false, false, 0, 0},
      {"relaunched, before the window closes itself", false, false, true, 0, 1},
      {"failed", true, false, false, 1, 0},
      {"relaunch failed", false, true, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto launches = std::make_shared<Launches>();
    EngineCalls calls = quick_success(launches);
    if (c.update_fails) {
      calls.apply_update = [](const fs::path&, const fs::path&, std::int64_t,
                              const ProgressCallback&) -> fs::path {
        throw UpdateApplyError("不是受支持的Varnel差分包。");
      };
    }
    if (c.relaunch_fails) {
      const auto record = calls.launch_application;
      // Records the attempt before throwing, so the script can tell that the relaunch was tried.
      calls.launch_application = [record](const fs::path& path) {
        record(path);
        throw std::runtime_error("cannot start");
      };
    }
    UpdateProgressWindow window(options_in(dir), calls);
    GuiScript script(window);
    script.when(
        "the state to close in",
        [&] { return window.finished() && (!c.wait_for_relaunch || launches->count() > 0); },
        [&] {
          // The window must be gone as soon as this call returns, which the next line checks
          // without another turn of the event loop.
          window.request_close();
          EXPECT_FALSE(window.window_exists());
        });
    EXPECT_EQ(window.run(), c.exit_code);
    // Timers that were pending when the window went must never fire.
    testing::spin_event_loop(1500ms);
    // The loop ran for 1.5 seconds, longer than either the 0.7 or the 1.2 second delay. In the
    // first case a relaunch timer left behind would have raised the count from 0 to 1.
    EXPECT_EQ(launches->count(), c.launches);
  }
}

TEST(ProgressWindow, FailedRelaunchIsShownButNotRecorded) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  const UpdateOptions options = options_in(dir);
  auto launches = std::make_shared<Launches>();
  EngineCalls calls = quick_success(launches);
  // Built outside the call so that the test can compare the window's text with the very same
  // message.
  const std::system_error failure(std::make_error_code(std::errc::no_such_file_or_directory),
                                  "cannot start " + options.install_dir + "/Ostrelle.exe");
  calls.launch_application = [failure](const fs::path&) { throw failure; };
  UpdateProgressWindow window(options, calls);
  GuiScript script(window);
  script.when(
      "the relaunch failure is shown", [&] { return window.status_text() == RELAUNCH_FAILED; },
      [&] {
        EXPECT_EQ(window.hint_text(), "请手动打开软件。原因：" + std::string(failure.what()));
        // The update itself is complete, so the bar stays at 100 while the exit code goes back to
        // failure.
        EXPECT_EQ(window.progress_value(), 100);
        EXPECT_EQ(window.percent_text(), "100%");
        EXPECT_TRUE(window.close_button_shown());
        EXPECT_EQ(window.exit_code(), 1);
      });
  // No timer closes the window after a failed relaunch: only the user does.
  script.pause(1500ms);
  // Passes only if the window survived the pause, which is longer than the delay that closes it
  // after a good relaunch.
  script.when(
      "the window is still open", [&] { return window.window_exists(); },
      [&] { window.press_close_button(); });
  EXPECT_EQ(window.run(), 1);
  // The record is kept for failed updates, and here the update succeeded.
  EXPECT_FALSE(fs::exists(failure_record(options)));
}

TEST(ProgressWindow, EventsQueuedBehindTheFinalEventAreHandledInTheSameTick) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    // Both kinds of final event are tried, because each ends the polling along a different path.
    UpdateEvent final_event;
    std::string hint;
    int exit_code;
  };
  const Case cases[] = {
      {"error", UpdateEvent::error("包已损坏"), "失败原因：包已损坏", 1},
      {"success", UpdateEvent::success("/opt/app/Ostrelle.exe"), SUCCEEDED_HINT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto launches = std::make_shared<Launches>();
    EngineCalls calls = quick_success(launches);
    // The worker stays out of the way: only the events queued here are handled.
    auto gate = std::make_shared<Gate>();
    calls.wait_for_parent = [gate](std::int64_t, const ProgressCallback&) { gate->wait(); };
    UpdateProgressWindow window(options_in(dir), calls);
    // All three are queued before run(), so the first tick finds them together. The final event
    // sits in the middle, with a late report behind it.
    window.events()->put(UpdateEvent::progress(30, "a"));
    window.events()->put(c.final_event);
    window.events()->put(UpdateEvent::progress(40, "b"));

    GuiScript script(window);
    script.when(
        "the final event is handled", [&] { return window.finished(); },
        [&] {
          // The late report overwrites the status, the percent and the bar, but not the hint,
          // which still comes from the final event.
          EXPECT_EQ(window.status_text(), "b");
          EXPECT_EQ(window.percent_text(), "40%");
          EXPECT_EQ(window.progress_value(), 40);
          EXPECT_EQ(window.hint_text(), c.hint);
          EXPECT_EQ(window.events()->size(), 0u);
          // Put in after the final event was handled. If polling went on, this event would be
          // taken and the status would become "c".
          window.events()->put(UpdateEvent::progress(50, "c"));
        });
    // Long enough for further ticks, yet shorter than the 0.7 seconds before the relaunch, so the
    // window is still there in the success case too.
    script.pause(400ms);
    script.when(
        "polling has ended", [] { return true; },
        [&] {
          EXPECT_EQ(window.status_text(), "b");
          EXPECT_EQ(window.events()->size(), 1u);
          // After a success the window closes by itself. After an error only the button ends the
          // run.
          if (c.exit_code == 1) {
            window.press_close_button();
          }
        });
    EXPECT_EQ(window.run(), c.exit_code);
    gate->open();
    // All three were handled in the first tick: nothing in between was ever on show.
    const std::vector<std::string> expected = {PREPARING, "b"};
    EXPECT_EQ(script.log()->statuses(), expected);
    if (c.exit_code == 0) {
      // Guards the access to the first path below.
      ASSERT_EQ(launches->count(), 1u);
      // The path comes from the success event, not from the options, whose install folder lies
      // elsewhere.
      EXPECT_EQ(launches->paths[0], fs::path("/opt/app/Ostrelle.exe"));
    }
  }
}

TEST(ProgressWindow, FailureIsShownWhenTheRecordCannotBeWritten) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  UpdateOptions options = options_in(dir);
  // An ordinary file stands where the install folder should be, so assets/update_error.txt cannot
  // be created below it. The failure of the update must be shown all the same, with its own reason
  // and not that of the failed write.
  const fs::path not_a_folder = dir / "install-dir-is-a-file";
  test_support::write_file(not_a_folder, "x");
  options.install_dir = utf8_of(not_a_folder);
  auto launches = std::make_shared<Launches>();
  EngineCalls calls = quick_success(launches);
  calls.apply_update = [](const fs::path&, const fs::path&, std::int64_t,
                          const ProgressCallback&) -> fs::path {
    throw UpdateApplyError("不是受支持的Varnel差分包。");
  };
  UpdateProgressWindow window(options, calls);
  GuiScript script(window);
  script.when(
      "the failure is shown", [&] { return window.finished(); },
      [&] {
        EXPECT_EQ(window.status_text(), FAILED);
        EXPECT_EQ(window.hint_text(), "失败原因：不是受支持的Varnel差分包。");
        EXPECT_TRUE(window.close_button_shown());
        window.request_close();
      });
  EXPECT_EQ(window.run(), 1);
  // The attempt to write the record must leave the file in its place untouched.
  EXPECT_EQ(test_support::read_file(not_a_folder), "x");
}

// The worker may still be inside the engine when the window and its object are gone; it works on
// its own copies and keeps posting into the queue it shares, without touching freed memory.
TEST(ProgressWindow, WorkerOutlivesTheWindow) {
  SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  const UpdateOptions options = options_in(dir);
  auto gate = std::make_shared<Gate>();
  auto launches = std::make_shared<Launches>();
  EngineCalls calls = quick_success(launches);
  calls.wait_for_parent = [gate](std::int64_t, const ProgressCallback&) { gate->wait(); };
  calls.apply_update = [](const fs::path&, const fs::path& install_dir, std::int64_t,
                          const ProgressCallback& progress) {
    progress(12, "正在读取差分更新包…");
    return install_dir / "Ostrelle.exe";
  };

  // Lives outside the block below, so the test can still read the queue after the window has been
  // deleted.
  std::shared_ptr<UpdateEventQueue> queue;
  {
    auto window = std::make_unique<UpdateProgressWindow>(options, calls);
    queue = window->events();
    // Declared after the window and so destroyed before it, as the script keeps a reference to it.
    GuiScript script(*window);
    script.pause(150ms);
    // The frame is destroyed directly because a close request is refused while the update runs.
    // The run has not finished by then, so the status is 1.
    script.when(
        "the worker is waiting", [] { return true; }, [&] { window->frame()->Destroy(); });
    EXPECT_EQ(window->run(), 1);
  }
  // Opened only after the window object is gone, so what the worker does from here on happens
  // without it.
  gate->open();

  std::vector<UpdateEvent> posted;
  const auto deadline = Clock::now() + 10s;
  // Reads until the success event, which is the worker's last, or until ten seconds have passed.
  // The check for an empty list comes first because back() needs an element.
  while (Clock::now() < deadline &&
         (posted.empty() || posted.back().kind != UpdateEvent::Kind::success)) {
    if (auto event = queue->try_take()) {
      posted.push_back(*event);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The three events are the report of the transaction, the cleaning report at 98 and the success.
  // More or fewer would make the indexes below wrong.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].kind, UpdateEvent::Kind::progress);
  EXPECT_EQ(posted[0].percent, 12);
  EXPECT_EQ(posted[1].kind, UpdateEvent::Kind::progress);
  EXPECT_EQ(posted[1].percent, 98);
  EXPECT_EQ(posted[1].message, CLEANING);
  EXPECT_EQ(posted[2].kind, UpdateEvent::Kind::success);
  EXPECT_EQ(posted[2].launch_path, path_from_utf8(options.install_dir) / "Ostrelle.exe");
  // The relaunch is up to the window, not the worker, so a success that no window takes starts
  // nothing.
  EXPECT_EQ(launches->count(), 0u);
}

}  // namespace
}  // namespace updater
