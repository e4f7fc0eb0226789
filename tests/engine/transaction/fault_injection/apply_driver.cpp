// Runs one update the way the worker does, for tests that run it in a child process (under a
// preload library, say):
//   apply_driver PACKAGE INSTALL_DIR CURRENT_CODE [TRUSTED_KEYS.pub]
// with a PEM file of trusted keys, the signature is checked first, as a keyed build does. Prints
// the launch path and exits 0 on success, or prints the failure's message and exits 1.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "package/trusted_keys.h"
#include "transaction/transaction.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: apply_driver PACKAGE INSTALL_DIR CURRENT_CODE [TRUSTED_KEYS.pub]\n";
    return 2;
  }
  try {
    const std::int64_t current_code = std::stoll(argv[3]);
    const auto package = updater::path_from_utf8(argv[1]);
    const auto install_dir = updater::path_from_utf8(argv[2]);
    std::filesystem::path launch;
    if (argc == 5) {
      std::ifstream keys_file(updater::path_from_utf8(argv[4]), std::ios::binary);
      std::stringstream pem;
      pem << keys_file.rdbuf();
      const updater::TrustedKeys keys = updater::TrustedKeys::from_pem(pem.str());
      launch = updater::apply_update(package, install_dir, current_code, keys);
    } else {
      launch = updater::apply_update(package, install_dir, current_code);
    }
    std::cout << updater::utf8_of(launch) << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << '\n';
    return 1;
  }
}
