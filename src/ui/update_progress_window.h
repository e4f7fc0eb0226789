// The progress window of the updater and the worker thread that drives the engine behind it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine_calls.h"
#include "update_event_queue.h"
#include "update_options.h"

class wxButton;
class wxCloseEvent;
class wxEvtHandler;
class wxFrame;
class wxGauge;
class wxGenericStaticText;
class wxTimer;
class wxTimerEvent;
class wxWindowDestroyEvent;

namespace updater {

// Everything the user sees of an update. The constructor builds the window on the GUI thread
// (the toolkit must be running, see GuiToolkit); `run` starts the worker thread, runs the event
// loop until the window is destroyed and returns the exit status: 0 after a success, 1 otherwise.
//
// The worker shares nothing with the window but the event queue, which it holds by shared
// ownership together with its own copies of the options and engine calls: it may outlive the
// window, and the process may end while it is still inside the engine.
class UpdateProgressWindow {
 public:
  explicit UpdateProgressWindow(UpdateOptions args, EngineCalls calls = real_engine_calls());
  ~UpdateProgressWindow();
  UpdateProgressWindow(const UpdateProgressWindow&) = delete;
  UpdateProgressWindow& operator=(const UpdateProgressWindow&) = delete;

  // Called once.
  int run();

  // The engine operations used by the worker and the relaunch; may be replaced before `run`.
  EngineCalls& engine_calls() { return calls_; }

  // What is on show, for whoever drives the window from the GUI thread (tests, screenshots).
  std::string status_text() const;
  std::string percent_text() const;
  std::string hint_text() const;
  int progress_value() const;
  bool close_button_shown() const;
  bool window_exists() const;
  bool finished() const { return finished_; }
  int exit_code() const { return exit_code_; }
  const std::shared_ptr<UpdateEventQueue>& events() const { return events_; }
  wxFrame* frame() const { return root_; }

  // The same paths as the window manager's close request and a press of the close button.
  void request_close();
  void press_close_button();

 private:
  // What the worker thread owns: copies, so that it never reaches back into the window.
  struct WorkerContext {
    UpdateOptions args;
    EngineCalls calls;
    std::shared_ptr<UpdateEventQueue> events;
  };

  static void _worker(WorkerContext context) noexcept;
  static void _progress(UpdateEventQueue& events, int percent, const std::string& message);

  void _build_content();
  void _center_window();
  bool _request_close();
  void _poll();
  void _restart(const std::filesystem::path& launch_path);
  void _destroy_window();
  void _show_close_button();
  void _set_status(const std::string& text);
  void _set_percent(int percent);
  void _set_hint(const std::string& text);

  void _on_close_request(wxCloseEvent& event);
  void _on_window_destroyed(wxWindowDestroyEvent& event);

  UpdateOptions args_;
  EngineCalls calls_;
  std::shared_ptr<UpdateEventQueue> events_;
  int exit_code_ = 1;
  bool finished_ = false;
  bool destroy_requested_ = false;
  bool ran_ = false;
  std::filesystem::path launch_path_;

  // Timers live with this object, not with the window, so that destroying the window can stop
  // them and none of them can fire into a window that is gone.
  std::unique_ptr<wxEvtHandler> timer_sink_;
  std::unique_ptr<wxTimer> poll_timer_;
  std::unique_ptr<wxTimer> restart_timer_;
  std::unique_ptr<wxTimer> close_timer_;

  wxFrame* root_ = nullptr;
  wxGenericStaticText* status_label_ = nullptr;
  wxGauge* progress_ = nullptr;
  wxGenericStaticText* percent_label_ = nullptr;
  wxGenericStaticText* hint_label_ = nullptr;
  wxButton* close_button_ = nullptr;
};

}  // namespace updater
