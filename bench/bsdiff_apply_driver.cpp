// Applies one BSDIFF40 patch with the updater's applier, for timing against bspatch:
//   bsdiff_apply_driver OLD PATCH NEW
// Prints the wall time of the call (time the whole process with /usr/bin/time -v as well, to
// see the peak memory).
#include <chrono>
#include <cstdio>
#include <exception>

#include "base/text.h"
#include "patch/bsdiff_apply.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OLD PATCH NEW\n", argv[0]);
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    updater::apply_bsdiff(updater::path_from_utf8(argv[1]), updater::path_from_utf8(argv[2]),
                          updater::path_from_utf8(argv[3]));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("apply_bsdiff: %.3f s\n", elapsed.count());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "apply_bsdiff failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
