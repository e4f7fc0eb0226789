/*
 * Passes the arguments through unchanged, fixes the time zone and locale, and detects a terminal,
 * all with plain POSIX calls.
 */
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "console.h"

namespace updater::make_delta {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_process() {
  setenv("TZ", "UTC0", 1);
  // Makes the C library take up the TZ value set above.
  tzset();
  std::setlocale(LC_ALL, "C.UTF-8");
}

bool is_terminal(std::FILE* stream) {
  return isatty(fileno(stream)) != 0;
}

}  // namespace updater::make_delta
