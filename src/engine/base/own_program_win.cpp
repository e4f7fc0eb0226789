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

bool same_file(const FileIdentity& one, const FileIdentity& other) {
  return one.known && other.known && one.volume == other.volume &&
         one.index_high == other.index_high && one.index_low == other.index_low;
}

// The file this process runs from. Taken once, at the first call (the program's start): the
// program's path names the new file once an update has replaced it, while the process still runs
// from the old one.
const FileIdentity& running_file() {
  static const FileIdentity identity = [] {
    const fs::path program = own_program_path();
    return program.empty() ? FileIdentity{} : identity_of(program);
  }();
  return identity;
}

// A name for a copy set aside beside the file `beside`: its own name, the mark and random
// characters.
fs::path set_aside_name(const fs::path& beside) {
  return beside.parent_path() /
         (beside.filename().wstring() + fs::path(random_name(SET_ASIDE_MARK)).wstring());
}

// Only an administrator may mark a file for deletion at the next restart; for everyone else the
// next start of the program removes it.
void delete_at_restart(const std::wstring& name) {
  MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// Moves the further names of the running file below `folder` beside `program`.
void set_aside_names_below(const fs::path& folder, const fs::path& program) {
  std::error_code error;
  for (const FolderEntry& entry : list_folder(folder, error)) {
    if (entry.kind == EntryKind::folder) {
      set_aside_names_below(entry.path, program);
    } else if (entry.kind == EntryKind::file &&
               same_file(identity_of(entry.path), running_file())) {
      const std::wstring aside = extended_path(set_aside_name(program));
      if (MoveFileExW(extended_path(entry.path).c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        delete_at_restart(aside);
      }
    }
  }
}

}  // namespace

bool is_own_program(const fs::path& path) noexcept {
  try {
    return same_file(running_file(), identity_of(path));
  } catch (...) {
    return false;
  }
}

std::error_code replace_own_program(const fs::path& source, const fs::path& target) noexcept {
  try {
    const std::wstring target_name = extended_path(target);
    const std::wstring aside_name = extended_path(set_aside_name(target));
    if (!MoveFileExW(target_name.c_str(), aside_name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return last_os_error();
    }
    if (!MoveFileExW(extended_path(source).c_str(), target_name.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const std::error_code error = last_os_error();
      MoveFileExW(aside_name.c_str(), target_name.c_str(), MOVEFILE_WRITE_THROUGH);
      return error;
    }
    delete_at_restart(aside_name);
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

void remove_set_aside_programs() noexcept {
  try {
    running_file();  // taken now, before any update can replace the program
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

void set_aside_own_program_names(const fs::path& folder) noexcept {
  try {
    const fs::path program = own_program_path();
    if (!program.empty()) {
      set_aside_names_below(folder, program);
    }
  } catch (...) {
  }
}

}  // namespace updater
