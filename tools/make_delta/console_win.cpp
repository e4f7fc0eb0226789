#include <io.h>

#include <cstdlib>
#include <ctime>

#include "base/windows_api.h"
#include "console.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace updater::make_delta {

namespace {

std::string utf8_of_wide(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) {
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  }
  return text;
}

}  // namespace

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return arguments;
  }
  for (int i = 0; i < count; ++i) {
    arguments.push_back(utf8_of_wide(wide[i]));
  }
  LocalFree(wide);
  return arguments;
}

void prepare_process() {
  _putenv_s("TZ", "UTC0");
  _tzset();
  // make-delta writes UTF-8 (paths in messages, the summary): the console is told so, or it would
  // show the bytes in the OEM code page. The progress line clears itself with "\033[K", which a
  // console obeys only with virtual terminal processing on (Windows 10 and later; older consoles
  // refuse the mode and show the escape, which is only cosmetic).
  SetConsoleOutputCP(CP_UTF8);
  const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error_output != INVALID_HANDLE_VALUE && GetConsoleMode(error_output, &mode)) {
    SetConsoleMode(error_output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool is_terminal(std::FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

}  // namespace updater::make_delta
