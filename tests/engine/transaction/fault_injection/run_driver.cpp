// Runs one update the way the updater's worker does, lock and recovery included, for tests that
// cut it off or run several at once:
//   run_driver PACKAGE INSTALL_DIR CURRENT_CODE   lock, recover, apply, clean up
//   run_driver --recover INSTALL_DIR              lock and recover only
//   run_driver --record INSTALL_DIR MESSAGE       write the failure record only, as a failed
//                                                 run's last step
// Prints the launch path (or "recovered" / "nothing to recover") and exits 0 on success, or
// prints the failure's message and exits 1.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "base/layout.h"
#include "base/text.h"
#include "process/process_control.h"
#include "transaction/recovery.h"
#include "transaction/run_lock.h"
#include "transaction/transaction.h"

int main(int argc, char** argv) {
  const bool recover_only = argc == 3 && std::string(argv[1]) == "--recover";
  if (argc != 4 && !recover_only) {
    std::cerr << "usage: run_driver PACKAGE INSTALL_DIR CURRENT_CODE | --recover INSTALL_DIR | "
                 "--record INSTALL_DIR MESSAGE\n";
    return 2;
  }
  if (std::string(argv[1]) == "--record") {
    return updater::write_failure_record(updater::path_from_utf8(argv[2]), argv[3]) ? 0 : 1;
  }
  try {
    const auto install = updater::path_from_utf8(argv[2]);
    const auto lock = updater::lock_install_dir(install);
    const bool recovered = updater::recover_interrupted_update(install);
    if (recover_only) {
      std::cout << (recovered ? "recovered" : "nothing to recover") << '\n';
      return 0;
    }
    const auto package = updater::path_from_utf8(argv[1]);
    const auto launch = updater::apply_update(package, install, std::stoll(argv[3]));
    updater::cleanup_successful_update(package, install);
    std::cout << updater::utf8_of(launch) << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << '\n';
    return 1;
  }
}
