#include "program_arguments.h"

namespace updater {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // POSIX arguments are bytes; the application passes its paths in UTF-8.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

}  // namespace updater
