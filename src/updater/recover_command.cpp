#include "recover_command.h"

#include <exception>
#include <memory>
#include <optional>

#include "base/layout.h"
#include "base/text.h"
#include "base/update_log.h"
#include "console_output.h"
#include "transaction/recovery.h"
#include "transaction/run_lock.h"

namespace updater {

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
    write_failure_record(install, error.what());
    write_to_console(ConsoleStream::error, std::string("updater: ") + error.what() + "\n");
    return 1;
  }
  start_update_log(install, "updater --recover --install-dir \"" + install_dir + "\"\n");
  try {
    const bool recovered = recover_interrupted_update(install);
    write_to_console(ConsoleStream::output, recovered ? "updater: recovered an interrupted update\n"
                                                      : "updater: nothing to recover\n");
    return 0;
  } catch (const std::exception& error) {
    write_failure_record(install, error.what());
    write_to_console(ConsoleStream::error, std::string("updater: ") + error.what() + "\n");
    return 1;
  }
}

}  // namespace updater
