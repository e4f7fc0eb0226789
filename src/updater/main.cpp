// The updater program: reads the command line, shows the progress window and returns its status.
#include <exception>
#include <sstream>
#include <string>

#include "command_line.h"
#include "gui_toolkit.h"
#include "layout.h"
#include "process_control.h"
#include "program_arguments.h"
#include "text.h"
#include "update_progress_window.h"
#include "usage_output.h"

namespace {

int run_update(const updater::UpdateOptions& options, const char* program_name) {
  try {
    updater::GuiToolkit toolkit(program_name);
    updater::UpdateProgressWindow window(options);
    return window.run();
  } catch (const std::exception& error) {
    // The window could not be built or run, so the record is the only report left. Nothing has
    // been waited for and the package has not been touched.
    updater::write_failure_record(updater::path_from_utf8(options.install_dir), error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before the toolkit starts and sets variables of its own.
  updater::keep_startup_environment();
  std::ostringstream usage;
  const std::optional<updater::UpdateOptions> options =
      updater::parse_command_line(updater::program_arguments(argc, argv), usage);
  if (!options) {
    updater::show_usage(usage.str());
    return updater::MALFORMED_COMMAND_LINE;
  }
  return run_update(*options, argc > 0 ? argv[0] : "updater");
}
