/*
 * Builds the argument list without the program name. The Windows branch ignores its parameters and
 * splits the process's wide command line instead; the other branch copies `argv`.
 */
#include "program_arguments.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#endif

namespace updater {

#ifdef _WIN32

namespace {
std::string utf8_of_wide(const wchar_t* wide) {
  // Length -1 makes the size count the terminating null: "ab" gives 3, an empty string 1, a
  // failure 0.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) {
    return {};
  }
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(size) - 1);
  return utf8;
}
}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    return arguments;
  }
  for (int i = 1; i < count; ++i) {
    arguments.push_back(utf8_of_wide(wide[i]));
  }
  LocalFree(wide);
  return arguments;
}

#else

// With `argc` 0 both ends are `argv` itself, so the list is empty.
std::vector<std::string> program_arguments(int argc, char** argv) {
  // POSIX arguments are bytes; the application passes its paths in UTF-8.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

#endif

}  // namespace updater
