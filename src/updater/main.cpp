// The updater program: reads the command line, shows the progress window and returns its status.
#include <exception>
#include <sstream>
#include <string>

#include "base/layout.h"
#include "base/own_program.h"
#include "base/text.h"
#include "base/update_error.h"
#include "command_line.h"
#include "console_output.h"
#include "engine_calls.h"
#include "gui_toolkit.h"
#include "package/trusted_keys.h"
#include "process/process_control.h"
#include "program_arguments.h"
#include "recover_command.h"
#include "update_progress_window.h"

namespace {

// `updater --version`: what this build checks, so that a build without keys is not shipped by
// mistake.
int show_version() {
  try {
    const std::optional<updater::TrustedKeys> keys = updater::builtin_trusted_keys();
    if (!keys) {
      updater::write_to_console(
          updater::ConsoleStream::output,
          "updater: built without trusted keys (UPDATER_TRUSTED_KEYS): packages are "
          "installed WITHOUT a signature check\n");
      return 0;
    }
    std::ostringstream text;
    text << "updater: installs only packages signed by one of " << keys->size()
         << " trusted key(s):";
    for (const updater::TrustedKey& key : keys->keys()) {
      text << " " << updater::key_id_text(key.id);
    }
    text << "\n";
    updater::write_to_console(updater::ConsoleStream::output, text.str());
    return 0;
  } catch (const std::exception& error) {
    updater::write_to_console(updater::ConsoleStream::error,
                              std::string("updater: ") + error.what() + "\n");
    return 1;
  }
}

int run_update(const updater::UpdateOptions& options, const char* program_name) {
  try {
    updater::GuiToolkit toolkit(program_name);
    updater::UpdateProgressWindow window(
        options, updater::real_engine_calls(updater::builtin_trusted_keys()));
    return window.run();
  } catch (const std::exception& error) {
    // The window could not be built or run, so the record is the only report left. Nothing has
    // been waited for and the package has not been touched.
    updater::write_failure_record(updater::path_from_utf8(options.install_dir),
                                  updater::failure_text(error));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before the toolkit starts and sets variables of its own.
  updater::keep_startup_environment();
  // An update that replaced this program while it ran left the old copy beside it.
  updater::remove_set_aside_programs();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    return show_version();
  }
  const std::vector<std::string> arguments = updater::program_arguments(argc, argv);
  std::ostringstream usage;
  if (updater::asks_to_recover(arguments)) {
    const std::optional<std::string> install_dir =
        updater::parse_recover_command_line(arguments, usage);
    if (!install_dir) {
      updater::write_to_console(updater::ConsoleStream::error, usage.str());
      return updater::MALFORMED_COMMAND_LINE;
    }
    return updater::run_recover_command(*install_dir);
  }
  const std::optional<updater::UpdateOptions> options =
      updater::parse_command_line(arguments, usage);
  if (!options) {
    updater::write_to_console(updater::ConsoleStream::error, usage.str());
    return updater::MALFORMED_COMMAND_LINE;
  }
  return run_update(*options, argc > 0 ? argv[0] : "updater");
}
