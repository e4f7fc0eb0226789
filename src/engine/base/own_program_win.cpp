#include "base/own_program.h"

#include <string>
#include <vector>

#include "base/extended_path.h"
#include "base/folder_listing.h"
#include "base/os_error.h"
#include "base/random_name.h"
#include "base/remove_file.h"
#include "base/windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// What comes after the program's own name in the name of a copy set aside.
constexpr const char* SET_ASIDE_MARK = ".set-aside-";

fs::path own_program_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    return {};
  }
  buffer.resize(length);
  return fs::path(buffer);
}

struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool known = false;
};

FileIdentity identity_of(const fs::path& path) {
  FileIdentity identity;
  const HANDLE handle = CreateFileW(extended_path(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(handle, &information)) {
    identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
                information.nFileIndexLow, true};
  }
  CloseHandle(handle);
  return identity;
}

}  // namespace

bool is_own_program(const fs::path& path) noexcept {
  try {
    const fs::path program = own_program_path();
    if (program.empty()) {
      return false;
    }
    const FileIdentity mine = identity_of(program);
    const FileIdentity theirs = identity_of(path);
    return mine.known && theirs.known && mine.volume == theirs.volume &&
           mine.index_high == theirs.index_high && mine.index_low == theirs.index_low;
  } catch (...) {
    return false;
  }
}

std::error_code replace_own_program(const fs::path& source, const fs::path& target) noexcept {
  try {
    const std::wstring target_name = extended_path(target);
    const fs::path aside = target.parent_path() / (target.filename().wstring() +
                                                   fs::path(random_name(SET_ASIDE_MARK)).wstring());
    const std::wstring aside_name = extended_path(aside);
    if (!MoveFileExW(target_name.c_str(), aside_name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return last_os_error();
    }
    if (!MoveFileExW(extended_path(source).c_str(), target_name.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const std::error_code error = last_os_error();
      MoveFileExW(aside_name.c_str(), target_name.c_str(), MOVEFILE_WRITE_THROUGH);
      return error;
    }
    // Only an administrator may mark a file for deletion at the next restart; for everyone else
    // the next start of the program removes it.
    MoveFileExW(aside_name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

void remove_set_aside_programs() noexcept {
  try {
    const fs::path program = own_program_path();
    if (program.empty()) {
      return;
    }
    const std::wstring prefix = program.filename().wstring() + fs::path(SET_ASIDE_MARK).wstring();
    std::error_code error;
    for (const FolderEntry& entry : list_folder(program.parent_path(), error)) {
      const std::wstring name = entry.path.filename().native();
      if (entry.kind == EntryKind::file && name.size() > prefix.size() &&
          CompareStringOrdinal(name.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                               static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
        remove_file(entry.path);  // one that still runs stays until a later start
      }
    }
  } catch (...) {
  }
}

}  // namespace updater
