// A stand-in for the main application in the Windows end-to-end run: it writes which release it
// is into relaunched.txt beside itself, so the run can tell that the updater started the new one.
#include <windows.h>

#include <string>

#ifndef OSTRELLE_RELEASE
#error "build with -DOSTRELLE_RELEASE=\"...\""
#endif

int main() {
  std::wstring folder(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, folder.data(), static_cast<DWORD>(folder.size()));
  folder.resize(length);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  HANDLE marker = CreateFileW((folder + L"relaunched.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) {
    return 1;
  }
  const std::string text = "Ostrelle " OSTRELLE_RELEASE " started\n";
  DWORD written = 0;
  WriteFile(marker, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(marker);
  return 0;
}
