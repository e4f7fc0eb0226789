/*
 * Writes to a standard handle the process already has, as raw UTF-8 bytes, and only without one
 * borrows the parent's console for the length of a single call.
 */
#include "console_output.h"

#include <filesystem>

#include "base/text.h"
#include "base/windows_api.h"

namespace updater {

namespace {

void write_bytes(HANDLE handle, const std::string& text) {
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

void write_to_console(ConsoleStream stream, const std::string& text) {
  HANDLE handed_over =
      GetStdHandle(stream == ConsoleStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handed_over != nullptr && handed_over != INVALID_HANDLE_VALUE) {
    write_bytes(handed_over, text);  // a pipe or file of the caller: UTF-8 as it stands
    return;
  }
  // Fails when the parent process has no console; the text is then dropped.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    return;
  }
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    // The console shows UTF-16 whatever its code page.
    const std::wstring wide = path_from_utf8(text).native();
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    CloseHandle(console);
  }
  // A process can be attached to only one console, so the borrowed one is given up after each
  // message.
  FreeConsole();
}

}  // namespace updater
