// Installs a delta package with the updater's transaction, for timing against the same work done
// by the standard tools:
//   apply_update_driver PACKAGE INSTALL_DIR CURRENT_CODE
// Prints the launch path, then the time spent between the transaction's own progress reports, so
// that every timed run also shows where its time went:
//   setup        until the first report (resolving the install directory, creating folders)
//   extraction   12 -> 20: unpacking the package into the work folder
//   staging      20 -> first replacement report: reading the manifest, building and verifying
//                every new file (payload copies, patch applications, digests)
//   replacement  first replacement report -> 96: backup copies, renames and deletions
//   cleanup      96 -> return: removing the work folder
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/text.h"
#include "transaction/transaction.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PACKAGE INSTALL_DIR CURRENT_CODE\n", argv[0]);
    return 2;
  }
  const std::string_view replacing_prefix = "正在备份并替换：";
  const Clock::time_point start = Clock::now();
  Clock::time_point extraction_start{}, staging_start{}, replacement_start{}, cleanup_start{};
  int last_percent = -1;
  bool decreased = false;
  try {
    const std::filesystem::path launch = updater::apply_update(
        updater::path_from_utf8(argv[1]), updater::path_from_utf8(argv[2]),
        std::strtoll(argv[3], nullptr, 10), [&](int percent, const std::string& message) {
          const Clock::time_point now = Clock::now();
          decreased = decreased || percent < last_percent;
          last_percent = percent;
          if (percent == 12) {
            extraction_start = now;
          } else if (percent == 20) {
            staging_start = now;
          } else if (percent == 96) {
            cleanup_start = now;
          } else if (replacement_start == Clock::time_point{} &&
                     message.starts_with(replacing_prefix)) {
            replacement_start = now;
          }
        });
    const Clock::time_point end = Clock::now();
    if (decreased || cleanup_start == Clock::time_point{}) {
      std::fprintf(stderr, "apply_update: the progress reports were out of order\n");
      return 1;
    }
    if (replacement_start == Clock::time_point{}) {
      replacement_start = cleanup_start;  // a package without file entries
    }
    std::printf("launch %s\n", updater::utf8_of(launch).c_str());
    std::printf("setup %.4f\n", seconds_between(start, extraction_start));
    std::printf("extraction %.4f\n", seconds_between(extraction_start, staging_start));
    std::printf("staging %.4f\n", seconds_between(staging_start, replacement_start));
    std::printf("replacement %.4f\n", seconds_between(replacement_start, cleanup_start));
    std::printf("cleanup %.4f\n", seconds_between(cleanup_start, end));
    std::printf("total %.4f\n", seconds_between(start, end));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "apply_update failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
