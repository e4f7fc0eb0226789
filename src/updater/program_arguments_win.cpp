/*
 * Splits the process's wide command line and converts each argument after the program name to
 * UTF-8; when the splitting fails the list is empty.
 */
#include "base/windows_api.h"
#include "program_arguments.h"
// shellapi.h builds on the declarations of windows.h.
#include <shellapi.h>

#include <memory>

#include "base/text.h"

namespace updater {

namespace {

// The pointers and their strings share one allocation, so a single LocalFree releases both.
struct LocalFreeDeleter {
  void operator()(wchar_t** arguments) const { LocalFree(arguments); }
};

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<wchar_t*[], LocalFreeDeleter> wide(
      CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  if (!wide) {
    return arguments;
  }
  for (int i = 1; i < count; ++i) {
    arguments.push_back(utf8_of(std::filesystem::path(wide[i])));
  }
  return arguments;
}

}  // namespace updater
