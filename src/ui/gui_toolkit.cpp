#include "gui_toolkit.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <stdexcept>
#include <utility>

#include "character_locale.h"
#include "window_system_start.h"

namespace updater {

namespace {

bool toolkit_running = false;

// Keeps the toolkit's log messages instead of letting it show them in a message box or on the
// console: while starting, its error message is the reason we report; afterwards nothing is
// shown, since the window and the failure record are the program's only reports.
class MessageKeeper : public wxLog {
 public:
  std::string errors() const { return errors_; }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    if (level <= wxLOG_Error) {
      if (!errors_.empty()) {
        errors_ += '\n';
      }
      errors_ += message.utf8_string();
    }
  }

 private:
  std::string errors_;
};

}  // namespace

GuiToolkit::GuiToolkit(std::string program_name) : program_name_(std::move(program_name)) {
  if (toolkit_running) {
    throw std::logic_error("the GUI toolkit is already running in this process");
  }
  use_utf8_character_locale();

  auto* keeper = new MessageKeeper;
  delete wxLog::SetActiveTarget(keeper);

  argv_ = {program_name_.data(), nullptr};
  // Only the program name goes to the toolkit: GTK would otherwise take options such as
  // --display out of the command line, which has already been parsed.
  int argc = 1;
  wxApp::SetInstance(new wxApp);
  bool started = false;
  {
    const WindowSystemStart lighter_start;
    started = wxEntryStart(argc, argv_.data());
  }
  if (!started) {
    std::string reason = keeper->errors();
    delete wxLog::SetActiveTarget(nullptr);
    if (reason.empty()) {
      reason = "the GUI toolkit could not be initialised (no window system available)";
    }
    throw std::runtime_error(reason);
  }
  toolkit_running = true;
}

GuiToolkit::~GuiToolkit() {
  wxEntryCleanup();
  toolkit_running = false;
}

}  // namespace updater
