/*
 * Starts the wxWidgets toolkit once for the test program and steers a real window from a repeating
 * timer on its event loop. Each tick samples the window into the log and then looks at the next
 * step alone, so steps run strictly in order and at most one per tick. The log and the gate pair a
 * mutex with a condition variable, which lets engine calls on another thread wait for a shown text
 * or be held until a step releases them. A script refers to its window and must be destroyed
 * before it.
 */
#include "ui_gui_fixture.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <cstdlib>
#include <optional>

#include "gui_toolkit.h"

namespace updater::testing {

namespace {

// A function-local static is built on first use, so it does not depend on initialisation order
// between source files. Empty means that window tests are skipped.
std::optional<GuiToolkit>& toolkit() {
  static std::optional<GuiToolkit> instance;
  return instance;
}

// A failed toolkit assertion would otherwise open a modal dialog and hang the test program.
void fail_on_assert(const wxString& file, int line, const wxString& function,
                    const wxString& condition, const wxString& message) {
  ADD_FAILURE() << "wxWidgets assertion failed at " << file.utf8_string() << ":" << line << " in "
                << function.utf8_string() << ": " << condition.utf8_string() << " "
                << message.utf8_string();
}

// An X11 toolkit needs DISPLAY; a Windows session always has a desktop to open windows on.
bool desktop_expected() {
#ifdef _WIN32
  return true;
#else
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
#endif
}

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!desktop_expected()) {
      return;
    }
    try {
      // If the constructor throws, the optional stays empty and the program goes on without window
      // tests.
      toolkit().emplace("ui_test");
      wxSetAssertHandler(fail_on_assert);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "GUI toolkit not available: %s\n", error.what());
    }
  }
  void TearDown() override { toolkit().reset(); }
};

// GoogleTest takes ownership of the environment. The variable exists so that registration happens
// before main runs the tests.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

Shown sample(const UpdateProgressWindow& window) {
  return {window.status_text(), window.percent_text(), window.progress_value(), window.hint_text(),
          window.close_button_shown()};
}

}  // namespace

bool gui_available() {
  return toolkit().has_value();
}

void ShownLog::record(const Shown& shown) {
  {
    std::lock_guard lock(mutex_);
    // Only neighbouring repeats are dropped: A, A, B, A is kept as A, B, A.
    if (!states_.empty() && states_.back() == shown) {
      return;
    }
    states_.push_back(shown);
  }
  changed_.notify_all();
}

std::vector<Shown> ShownLog::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

std::vector<std::string> ShownLog::statuses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const Shown& shown : states_) {
    if (result.empty() || result.back() != shown.status) {
      result.push_back(shown.status);
    }
  }
  return result;
}

// Searches the whole history, so a status that was already replaced by a later one still counts.
bool ShownLog::wait_for_status(const std::string& status, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const Shown& shown : states_) {
      if (shown.status == status) {
        return true;
      }
    }
    return false;
  });
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, limit, [&] { return open_; });
}

GuiScript::GuiScript(UpdateProgressWindow& window, std::chrono::milliseconds limit)
    : window_(window),
      limit_(limit),
      step_started_(std::chrono::steady_clock::now()),
      sink_(std::make_unique<wxEvtHandler>()),
      timer_(std::make_unique<wxTimer>(sink_.get())) {
  sink_->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { _tick(); });
  log_->record(sample(window_));
  // sink_ is declared before timer_, so the timer that points to it is destroyed first.
  timer_->Start(5);
}

GuiScript::~GuiScript() {
  timer_->Stop();
}

GuiScript& GuiScript::when(std::string what, std::function<bool()> condition,
                           std::function<void()> action) {
  steps_.push_back({std::move(what), std::move(condition), std::move(action), {}});
  return *this;
}

GuiScript& GuiScript::pause(std::chrono::milliseconds delay) {
  steps_.push_back({"pause", {}, {}, delay});
  return *this;
}

void GuiScript::_tick() {
  if (!window_.window_exists()) {
    return;
  }
  log_->record(sample(window_));
  if (next_ >= steps_.size()) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  Step& step = steps_[next_];
  // A step without a condition is a pause and is ready once its delay has passed.
  const bool ready = step.condition ? step.condition() : now - step_started_ >= step.delay;
  if (ready) {
    if (step.action) {
      step.action();
    }
    ++next_;
    step_started_ = now;
    // The action may have closed the window, and its widgets must not be read after that.
    if (window_.window_exists()) {
      log_->record(sample(window_));
    }
    return;
  }
  // The delay is added to the limit so that a long pause is not taken for a stuck step.
  if (now - step_started_ > limit_ + step.delay) {
    ADD_FAILURE() << "gave up waiting for: " << step.what;
    next_ = steps_.size();
    window_.frame()->Destroy();
  }
}

void spin_event_loop(std::chrono::milliseconds duration) {
  wxEventLoop loop;
  wxTimer stop;
  stop.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
  stop.StartOnce(static_cast<int>(duration.count()));
  loop.Run();
}

}  // namespace updater::testing
