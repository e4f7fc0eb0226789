// Runs one update the way the worker does, for tests that run it in a child process (under the
// fault-injection library, say):
//   apply_driver PACKAGE INSTALL_DIR CURRENT_CODE [FREE_BYTES]
// prints the launch path and exits 0 on success, or prints the failure's message and exits 1.
// With FREE_BYTES, the free-space check sees that many bytes free instead of asking the system.
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "base/text.h"
#include "transaction/transaction.h"
#include "transaction/update_space.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: apply_driver PACKAGE INSTALL_DIR CURRENT_CODE [FREE_BYTES]\n";
    return 2;
  }
  try {
    const std::int64_t current_code = std::stoll(argv[3]);
    std::optional<updater::detail::FreeSpaceOverride> free_space;
    if (argc == 5) {
      const std::uint64_t free_bytes = std::stoull(argv[4]);
      free_space.emplace([free_bytes](const std::filesystem::path&) { return free_bytes; });
    }
    const auto launch = updater::apply_update(updater::path_from_utf8(argv[1]),
                                              updater::path_from_utf8(argv[2]), current_code);
    std::cout << updater::utf8_of(launch) << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << '\n';
    return 1;
  }
}
