// Hashes files with the updater's sha256_file, for timing against `openssl dgst -sha256`:
//   sha256_file_driver FILE...
// Prints one line per file in the format of sha256sum, so the digests can be compared.
#include <cstdio>
#include <exception>
#include <string>

#include "base/text.h"
#include "files/file_ops.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string digest = updater::sha256_file(updater::path_from_utf8(argv[i]));
      std::printf("%s  %s\n", digest.c_str(), argv[i]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sha256_file failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
