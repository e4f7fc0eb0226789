// Runs one update the way the worker does, for tests that run it in a child process (under the
// fault-injection library, say):
//   apply_driver PACKAGE INSTALL_DIR CURRENT_CODE
// prints the launch path and exits 0 on success, or prints the failure's message and exits 1.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "base/text.h"
#include "transaction/transaction.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: apply_driver PACKAGE INSTALL_DIR CURRENT_CODE\n";
    return 2;
  }
  try {
    const std::int64_t current_code = std::stoll(argv[3]);
    const auto launch = updater::apply_update(updater::path_from_utf8(argv[1]),
                                              updater::path_from_utf8(argv[2]), current_code);
    std::cout << updater::utf8_of(launch) << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << '\n';
    return 1;
  }
}
