// A process that only lives for a while: `sleeper MILLISECONDS`, then exits with status 0.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    return 2;
  }
  Sleep(static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)));
  return 0;
}
