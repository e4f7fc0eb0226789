// Holds a file open the way an application that is still running holds its own files:
// `file_holder PATH MILLISECONDS` opens PATH without FILE_SHARE_DELETE, so that nobody may
// rename or delete it meanwhile, writes PATH.held once it holds the handle, and closes the handle
// after MILLISECONDS.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    return 2;
  }
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    return 3;
  }
  // Made under another name and renamed once closed, so that the test never meets the marker
  // while this process still has it open.
  const std::wstring ready = std::wstring(argv[1]) + L".held";
  const std::wstring making = ready + L".tmp";
  const HANDLE marker = CreateFileW(making.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) {
    CloseHandle(held);
    return 4;
  }
  CloseHandle(marker);
  if (!MoveFileExW(making.c_str(), ready.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    CloseHandle(held);
    return 5;
  }
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(held);
  return 0;
}
