// Stands in for the main application when the updater starts it again. It cannot be told where
// to report, since the updater passes no arguments: it writes started.txt beside its own .exe,
// holding the number of arguments it got (after its own name) and its working folder, in UTF-8.
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string utf8_of(const std::wstring& wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

bool write_all(const std::wstring& path, const std::string& text) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  return CloseHandle(file) && ok;
}

}  // namespace

int wmain(int argc, wchar_t**) {
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  std::wstring folder(buffer.data(), length);
  folder.resize(folder.find_last_of(L"\\/") + 1);
  const DWORD cwd_length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  const std::wstring cwd(buffer.data(), cwd_length);

  // Written under another name first, so that a reader never sees half of it.
  const std::string report =
      "arguments=" + std::to_string(argc - 1) + "\ncwd=" + utf8_of(cwd) + "\n";
  if (!write_all(folder + L"started.tmp", report)) {
    return 3;
  }
  return MoveFileExW((folder + L"started.tmp").c_str(), (folder + L"started.txt").c_str(),
                     MOVEFILE_REPLACE_EXISTING)
             ? 0
             : 4;
}
