#include "file_ops.h"
#include "file_ops_platform.h"
#include "os_error.h"
#include "windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace detail {

namespace {

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

SequentialReader::SequentialReader(const fs::path& path, const char* purpose)
    : path_(path), purpose_(purpose), handle_(0) {
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw fs::filesystem_error(std::string("cannot open file for ") + purpose_, path_,
                               last_os_error());
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
}

SequentialReader::~SequentialReader() {
  CloseHandle(native(handle_));
}

std::size_t SequentialReader::read(unsigned char* buffer, std::size_t capacity) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
  if (!ReadFile(native(handle_), buffer, want, &got, nullptr)) {
    throw fs::filesystem_error(std::string("cannot read file for ") + purpose_, path_,
                               last_os_error());
  }
  return got;
}

std::error_code rename_over(const fs::path& source, const fs::path& target) noexcept {
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return last_os_error();
}

bool is_transient_lock(const std::error_code& error, const fs::path& target) {
  if (error.category() != std::system_category()) {
    return false;
  }
  switch (error.value()) {
    case ERROR_SHARING_VIOLATION:  // open without FILE_SHARE_DELETE in another process
    case ERROR_LOCK_VIOLATION:     // a byte range locked by another process
    case ERROR_USER_MAPPED_FILE:   // mapped into another process (a loaded DLL)
    case ERROR_DELETE_PENDING:     // deleted, but a handle on it is still open
    case ERROR_DRIVE_LOCKED:
      return true;
    case ERROR_ACCESS_DENIED: {
      // A running program's image, or a file being scanned, is refused this way for as long
      // as it is held; a folder or a read-only file at the target is refused for good.
      const DWORD attributes = GetFileAttributesW(target.c_str());
      return attributes != INVALID_FILE_ATTRIBUTES &&
             (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
    }
    default:
      return false;
  }
}

}  // namespace detail

void copy_file_with_metadata(const fs::path& source, const fs::path& destination) {
  // CopyFileExW keeps the timestamps and attributes and replaces an existing destination, which
  // std::filesystem::copy_file of this runtime cannot.
  if (!CopyFileExW(source.c_str(), destination.c_str(), nullptr, nullptr, nullptr, 0)) {
    throw fs::filesystem_error("cannot copy file", source, destination, last_os_error());
  }
}

void take_over_permissions(const fs::path&, const fs::path&) {}

}  // namespace updater

namespace updater::detail {

std::error_code create_hard_link(const fs::path& existing, const fs::path& link) noexcept {
  if (CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) {
    return {};
  }
  return last_os_error();
}

bool is_link_refused(const std::error_code& error) noexcept {
  if (error.category() != std::system_category()) {
    return false;
  }
  switch (error.value()) {
    case ERROR_NOT_SAME_DEVICE:   // another volume
    case ERROR_INVALID_FUNCTION:  // FAT and other volumes without links
    case ERROR_NOT_SUPPORTED:
    case ERROR_TOO_MANY_LINKS:  // 1,023 links on NTFS
    case ERROR_ACCESS_DENIED:   // a file that may be read but whose attributes may not be written
      return true;
    default:
      return false;
  }
}

bool is_name_taken(const std::error_code& error) noexcept {
  return error.category() == std::system_category() &&
         (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS);
}

}  // namespace updater::detail
