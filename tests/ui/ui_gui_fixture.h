// Helpers for the tests that drive a real progress window: the toolkit for the whole test
// program, a script of steps run on the GUI thread while the window's event loop runs, a record
// of what the window showed, and a gate that holds a scripted engine call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "update_progress_window.h"

namespace updater::testing {

// True when the toolkit could be started for this test program (on X11: DISPLAY is set and
// answers).
bool gui_available();

#define SKIP_WITHOUT_DISPLAY()                                                           \
  if (!::updater::testing::gui_available()) {                                            \
    GTEST_SKIP() << "no display (on X11: DISPLAY unset or not answering): window tests " \
                    "need one; scripts/test starts Xvfb";                                \
  }

// What the window showed at one moment.
struct Shown {
  std::string status;
  std::string percent;
  int bar = 0;
  std::string hint;
  bool close_button = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// Every distinct state the window showed, sampled on the GUI thread every few milliseconds;
// worker-side code may wait until a given status text has been shown.
class ShownLog {
 public:
  void record(const Shown& shown);
  std::vector<Shown> states() const;
  std::vector<std::string> statuses() const;
  // Waits (from any thread) until `status` has been shown; false after `limit`.
  bool wait_for_status(const std::string& status,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Shown> states_;
};

// Holds whoever calls `wait` until `open` (or until the test gives up on it).
class Gate {
 public:
  void open();
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Runs steps on the GUI thread, one after another, while `window.run()` runs: each step waits
// until its condition holds, then acts. Also records what the window shows. When a step waits
// longer than `limit`, the test fails and the window is taken down so that `run` returns.
class GuiScript {
 public:
  explicit GuiScript(UpdateProgressWindow& window,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~GuiScript();

  GuiScript& when(std::string what, std::function<bool()> condition,
                  std::function<void()> action = {});
  // A step that waits for a fixed time after the previous step.
  GuiScript& pause(std::chrono::milliseconds delay);

  const std::shared_ptr<ShownLog>& log() const { return log_; }

 private:
  struct Step {
    std::string what;
    std::function<bool()> condition;
    std::function<void()> action;
    std::chrono::milliseconds delay{0};
  };
  void _tick();

  UpdateProgressWindow& window_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<ShownLog> log_ = std::make_shared<ShownLog>();
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point step_started_;
  std::unique_ptr<wxEvtHandler> sink_;
  std::unique_ptr<wxTimer> timer_;
};

// Runs the event loop for `duration` with no window, so that any timer left behind could fire.
void spin_event_loop(std::chrono::milliseconds duration);

}  // namespace updater::testing
