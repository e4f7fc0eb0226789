// Runs one update the way the worker does, for tests that run it in a child process (under a
// preload library, say):
//   apply_driver PACKAGE INSTALL_DIR CURRENT_CODE [free=BYTES] [keys=TRUSTED_KEYS.pub]
//                [wait=SECONDS]
// prints the launch path and exits 0 on success, or prints the failure's message and exits 1.
// With free=BYTES, the free-space check sees that many bytes free instead of asking the system;
// with keys=FILE (a PEM file of trusted keys), the signature is checked first, as a keyed build
// does; with wait=SECONDS, a locked file is waited for that long instead of a minute.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/text.h"
#include "files/file_ops.h"
#include "package/trusted_keys.h"
#include "transaction/transaction.h"
#include "transaction/update_space.h"

namespace {

int usage() {
  std::cerr << "usage: apply_driver PACKAGE INSTALL_DIR CURRENT_CODE [free=BYTES] "
               "[keys=TRUSTED_KEYS.pub] [wait=SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    return usage();
  }
  try {
    const auto package = updater::path_from_utf8(argv[1]);
    const auto install_dir = updater::path_from_utf8(argv[2]);
    const std::int64_t current_code = std::stoll(argv[3]);
    std::optional<updater::detail::FreeSpaceOverride> free_space;
    std::optional<updater::TrustedKeys> keys;
    std::optional<updater::detail::LockWaitOverride> lock_wait;
    for (int i = 4; i < argc; ++i) {
      const std::string_view option = argv[i];
      if (option.starts_with("free=")) {
        const std::uint64_t free_bytes = std::stoull(std::string(option.substr(5)));
        free_space.emplace([free_bytes](const std::filesystem::path&) { return free_bytes; });
      } else if (option.starts_with("keys=")) {
        std::ifstream keys_file(updater::path_from_utf8(std::string(option.substr(5))),
                                std::ios::binary);
        std::stringstream pem;
        pem << keys_file.rdbuf();
        keys.emplace(updater::TrustedKeys::from_pem(pem.str()));
      } else if (option.starts_with("wait=")) {
        lock_wait.emplace(std::stod(std::string(option.substr(5))));
      } else {
        return usage();
      }
    }
    const auto launch = keys ? updater::apply_update(package, install_dir, current_code, *keys)
                             : updater::apply_update(package, install_dir, current_code);
    std::cout << updater::utf8_of(launch) << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << '\n';
    return 1;
  }
}
