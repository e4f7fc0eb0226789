#include <chrono>
#include <string>
#include <thread>

#include "folder_link.h"
#include "windows_helpers.h"

namespace test_support {

namespace {

// The Unix name of a Windows path under Wine, or nothing.
std::string unix_name_of(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) {
    return {};
  }
  char* name = unix_name(path.c_str());
  if (name == nullptr) {
    return {};
  }
  std::string text(name);
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

std::wstring wide_of(const std::string& utf8) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Wine 8 makes no junctions, but shows a Unix symbolic link inside its drive as a folder that is
// a reparse point, as Windows shows a junction: made by /bin/ln, which Wine starts as a Unix
// program. Wine hands out no usable handle of such a process, so the link is waited for.
bool make_unix_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link,
                             std::string& reason) {
  const std::string unix_target = unix_name_of(target);
  // The link's folder exists; the link itself not yet, so its name is made from the folder's.
  const std::string unix_folder = unix_name_of(link.parent_path());
  if (unix_target.empty() || unix_folder.empty()) {
    reason = "no Unix names for the paths";
    return false;
  }
  std::wstring line =
      windows_command_line({L"Z:\\bin\\ln", L"-s", wide_of(unix_target),
                            wide_of(unix_folder) + L"/" + link.filename().native()});
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    reason = "cannot start /bin/ln (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_reparse_point(link)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reason = "/bin/ln made no link";
  return false;
}

}  // namespace

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link,
                      std::string& reason) {
  // A junction holds an absolute path only.
  const std::filesystem::path absolute =
      target.is_absolute() ? target : (link.parent_path() / target).lexically_normal();
  if (create_junction(link, absolute, reason)) {
    return true;
  }
  if (!running_under_wine()) {
    return false;
  }
  const std::string junction_reason = reason;
  if (make_unix_symbolic_link(absolute, link, reason)) {
    return true;
  }
  reason = junction_reason + "; " + reason;
  return false;
}

}  // namespace test_support
