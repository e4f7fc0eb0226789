#include "base/path_resolve.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/owned_handle_win.h"
#include "base/windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A handle opened only to ask where `path` leads, closed when it goes.
OwnedHandle<CloseHandle> query_handle(const std::wstring& path) {
  // No access asked, so that no sharing mode of another process stands in the way; a folder opens
  // only with backup semantics. Links on the way and at the end are followed: that is what is
  // asked.
  return OwnedHandle<CloseHandle>(
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

[[noreturn]] void fail(const fs::path& given, std::error_code error) {
  throw fs::filesystem_error("cannot resolve path", given, error);
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME;
}

// Where the existing path `existing` leads, every junction, symbolic link and mount point on the
// way followed by the file system itself.
fs::path final_path_of(const fs::path& existing, const fs::path& given) {
  const auto handle = query_handle(extended_path(existing));
  if (!handle.is_open()) {
    fail(given, last_os_error());
  }
  std::wstring buffer(32768, L'\0');  // the longest path the system has
  const DWORD length =
      GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < buffer.size()) {
    buffer.resize(length);
    return without_extended_prefix(fs::path(buffer));
  }
  // Wine answers ERROR_MORE_DATA for a path longer than MAX_PATH whatever the buffer: a last
  // component that is no link then lies where its folder really is.
  const std::error_code error = last_os_error();
  const DWORD attributes = GetFileAttributesW(extended_path(existing).c_str());
  if (error.value() != ERROR_MORE_DATA || !existing.has_relative_path() ||
      attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    fail(given, error);
  }
  return final_path_of(existing.parent_path(), given) / existing.filename();
}

}  // namespace

// The runtime's weakly_canonical of this platform follows no junction and no symbolic link, so
// the part of the path that exists is opened and the system asked where it really is. Windows
// folds "." and ".." steps by name before any link is looked at, so that is done first here too.
// From the first component that does not exist on, the rest is taken as written; when that
// component is itself a link leading nowhere, there is no telling where a file made through it
// would land, and the path is refused.
fs::path resolve_path(const fs::path& given) {
  const fs::path full =
      without_extended_prefix(fs::path(extended_path(given.empty() ? fs::current_path() : given)));
  std::vector<fs::path> missing;  // the components that do not exist, last first
  fs::path existing = full;
  for (;;) {
    const bool exists = query_handle(extended_path(existing)).is_open();
    if (exists) {
      fs::path resolved = final_path_of(existing, given);
      for (auto step = missing.rbegin(); step != missing.rend(); ++step) {
        resolved /= *step;
      }
      return resolved;
    }
    const DWORD error = GetLastError();
    if (!is_missing(error)) {
      fail(given, std::error_code(static_cast<int>(error), std::system_category()));
    }
    const DWORD attributes = GetFileAttributesW(extended_path(existing).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      fail(given, std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (!existing.has_relative_path()) {
      // Not even the drive or share is there: nothing to resolve.
      return full;
    }
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
}

}  // namespace updater
