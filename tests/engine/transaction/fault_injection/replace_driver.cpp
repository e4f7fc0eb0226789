// Moves one file over another with the transaction's retrying rename, for tests that run it in a
// child process under the fault-injection library:
//   replace_driver SOURCE TARGET TIMEOUT_SECONDS
// prints "replaced" and exits 0, or prints the failure's message and exits 1.
#include <exception>
#include <iostream>
#include <string>

#include "base/text.h"
#include "files/file_ops.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: replace_driver SOURCE TARGET TIMEOUT_SECONDS\n";
    return 2;
  }
  try {
    updater::replace_with_retry(updater::path_from_utf8(argv[1]), updater::path_from_utf8(argv[2]),
                                std::stod(argv[3]));
    std::cout << "replaced\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << '\n';
    return 1;
  }
}
