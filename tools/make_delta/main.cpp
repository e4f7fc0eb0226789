#include <clocale>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

// Windows spells the POSIX time-zone calls with a leading underscore.
#define tzset _tzset
#endif

#include "cli.h"
#include "terminal_progress.h"

namespace {

// The arguments as UTF-8. POSIX hands them over as bytes already; Windows is asked for the wide
// command line, since the narrow one is in the ANSI code page and loses characters.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return arguments;
  }
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) {
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    }
    arguments.push_back(std::move(text));
  }
  LocalFree(wide);
  return arguments;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

// libarchive stamps each ZIP member's DOS time in local time; one fixed zone keeps packages
// byte-identical whichever zone the publisher's machine is in.
void use_utc() {
#ifdef _WIN32
  _putenv_s("TZ", "UTC0");
#else
  setenv("TZ", "UTC0", 1);
#endif
  tzset();
}

}  // namespace

int main(int argc, char** argv) {
  use_utc();
  std::setlocale(LC_ALL, "C.UTF-8");
  return updater::make_delta::run_make_delta(utf8_arguments(argc, argv), std::cout, std::cerr,
                                             updater::make_delta::is_terminal(stderr));
}
