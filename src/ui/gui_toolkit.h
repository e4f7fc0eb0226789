// Starting and stopping the GUI toolkit for the whole process.
#pragma once

#include <array>
#include <string>

namespace updater {

// Initialises wxWidgets (and through it GTK) on the calling thread, which becomes the GUI thread,
// and shuts it down again when destroyed. At most one exists at a time. The constructor raises
// std::runtime_error with the toolkit's own message when no window system can be reached (no
// display, for example); nothing is left initialised then.
class GuiToolkit {
 public:
  explicit GuiToolkit(std::string program_name);
  ~GuiToolkit();
  GuiToolkit(const GuiToolkit&) = delete;
  GuiToolkit& operator=(const GuiToolkit&) = delete;

 private:
  // wxWidgets keeps the argument vector it was started with for the life of the application.
  std::string program_name_;
  std::array<char*, 2> argv_{};
};

}  // namespace updater
