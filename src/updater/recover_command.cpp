#include "recover_command.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/layout.h"
#include "base/text.h"
#include "base/update_error.h"
#include "base/update_log.h"
#include "base/utf8.h"
#include "console_output.h"
#include "transaction/recovery.h"
#include "transaction/run_lock.h"

namespace updater {

namespace {

// Reports a failure in the record and on standard error; returns the exit status.
int failed(const std::filesystem::path& install, const std::exception& error) {
  const std::string text = failure_text(error);
  write_failure_record(install, text);
  write_to_console(ConsoleStream::error, "updater: " + text + "\n");
  return 1;
}

}  // namespace

int run_recover_command(const std::string& install_dir) {
  const std::filesystem::path install = path_from_utf8(install_dir);
  std::unique_ptr<InstallLock> lock;
  try {
    lock = lock_install_dir(install);
  } catch (const InstallBusyError& busy) {
    // The directory belongs to the run that holds it: nothing is written there.
    write_to_console(ConsoleStream::error, std::string("updater: ") + busy.what() + "\n");
    return 1;
  } catch (const std::exception& error) {
    // Any other reason is the application's to learn, as for every failure.
    return failed(install, error);
  }
  start_update_log(install, "updater --recover --install-dir \"" +
                                with_invalid_utf8_escaped(install_dir) + "\"\n");
  try {
    const bool recovered = recover_interrupted_update(install);
    write_to_console(ConsoleStream::output, recovered ? "updater: recovered an interrupted update\n"
                                                      : "updater: nothing to recover\n");
    return 0;
  } catch (const std::exception& error) {
    return failed(install, error);
  }
}

}  // namespace updater
