#include <algorithm>

#include "base/extended_path.h"
#include "base/windows_api.h"
#include "package/package_file.h"

namespace updater {

namespace detail {

namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

constexpr DWORD MAX_READ = DWORD{1} << 30;

// The system's error; a file or folder that is not there reads as on every other system, so that
// a missing package is reported alike everywhere.
std::error_code last_error() {
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return std::error_code(static_cast<int>(error), std::system_category());
}

}  // namespace

std::error_code open_read_only(const std::filesystem::path& file, OpenedHandle& opened) noexcept {
  // Sharing only reading: while the handle lives, nobody can write, truncate, delete or rename
  // the file, and the open fails if somebody holds it open for writing already. Backup semantics
  // let a folder open too, so that it is refused by its type like anything else.
  std::wstring name;
  if (const std::error_code error = extended_path(file, name)) {
    return error;
  }
  const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return last_error();
  }
  // A pipe or a device (CON, NUL, a named pipe) is not a disk file; a folder is one, but has the
  // folder attribute.
  BY_HANDLE_FILE_INFORMATION information{};
  const DWORD type = GetFileType(handle);
  const bool disk = type == FILE_TYPE_DISK;
  if (disk && !GetFileInformationByHandle(handle, &information)) {
    const std::error_code error = last_error();
    CloseHandle(handle);
    return error;
  }
  opened.handle = reinterpret_cast<std::intptr_t>(handle);
  opened.regular = disk && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  opened.size = opened.regular
                    ? (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow
                    : 0;
  return {};
}

void close_read_only(std::intptr_t handle) noexcept {
  CloseHandle(handle_of(handle));
}

// A read at an offset of its own: the handle's file position is neither used nor relied on.
std::error_code read_at(std::intptr_t handle, std::uint64_t offset, void* out, std::size_t size,
                        std::size_t& done) noexcept {
  done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, MAX_READ));
    DWORD got = 0;
    if (!ReadFile(handle_of(handle), static_cast<char*>(out) + done, want, &got, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      return last_error();
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return {};
}

}  // namespace detail

std::FILE* create_extracted_file(const std::filesystem::path& file) {
  return _wfopen(extended_path(file).c_str(), L"wb");
}

}  // namespace updater
