#include "base/os_error.h"
#include "base/windows_api.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"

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

namespace {

// A handle opened only to change a file's timestamps, closed when the object goes.
class TimestampHandle {
 public:
  explicit TimestampHandle(const fs::path& path)
      : handle_(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) {
      throw fs::filesystem_error("cannot open file to set its timestamps", path, last_os_error());
    }
  }
  ~TimestampHandle() { CloseHandle(handle_); }
  TimestampHandle(const TimestampHandle&) = delete;
  TimestampHandle& operator=(const TimestampHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

WIN32_FILE_ATTRIBUTE_DATA timestamps_of(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    throw fs::filesystem_error("cannot read the timestamps of", path, last_os_error());
  }
  return data;
}

// Copies with the source's timestamps. False when `flags` hold COPY_FILE_FAIL_IF_EXISTS and
// something is at `destination`.
bool copy_keeping_times(const fs::path& source, const fs::path& destination, DWORD flags) {
  // Read before the copy, which moves the source's access time forward.
  const WIN32_FILE_ATTRIBUTE_DATA times = timestamps_of(source);
  // CopyFileExW keeps the attributes and the modification time and replaces an existing
  // destination, which std::filesystem::copy_file of this runtime cannot; the copy's creation
  // and access times are those of the moment of copying, so all three are set afterwards.
  if (!CopyFileExW(source.c_str(), destination.c_str(), nullptr, nullptr, nullptr, flags)) {
    const std::error_code error = last_os_error();
    if ((flags & COPY_FILE_FAIL_IF_EXISTS) != 0 &&
        (error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS)) {
      return false;
    }
    throw fs::filesystem_error("cannot copy file", source, destination, error);
  }
  // Setting timestamps needs only FILE_WRITE_ATTRIBUTES, which a read-only file grants.
  const TimestampHandle copy(destination);
  if (!SetFileTime(copy.get(), &times.ftCreationTime, &times.ftLastAccessTime,
                   &times.ftLastWriteTime)) {
    throw fs::filesystem_error("cannot set the timestamps of", destination, last_os_error());
  }
  return true;
}

}  // namespace

void copy_file_with_metadata(const fs::path& source, const fs::path& destination) {
  copy_keeping_times(source, destination, 0);
}

void take_over_permissions(const fs::path&, const fs::path&) {}

namespace detail {

bool copy_to_new_file(const fs::path& source, const fs::path& destination) {
  return copy_keeping_times(source, destination, COPY_FILE_FAIL_IF_EXISTS);
}

// MoveFileExW refuses to replace a file marked read-only, so the mark is taken off the target
// for the rename; the file that takes its place brings its own attributes.
std::error_code rename_over_read_only(const fs::path& source, const fs::path& target) noexcept {
  std::error_code error = rename_over(source, target);
  if (error.value() != ERROR_ACCESS_DENIED) {
    return error;
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return error;
  }
  error = rename_over(source, target);
  if (error) {
    // The target stays as it was, mark included.
    SetFileAttributesW(target.c_str(), attributes);
  }
  return error;
}

}  // namespace detail

}  // namespace updater

namespace updater::detail {

// CreateHardLinkW links a symbolic link itself, never what it points to; a folder link (a junction,
// a folder's symbolic link) takes no hard link at all.
std::error_code create_hard_link(const fs::path& existing, const fs::path& link) noexcept {
  if (CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) {
    return {};
  }
  return last_os_error();
}

// Making a symbolic link needs a privilege that an ordinary user lacks, and the runtime cannot read
// a link's target (notes: mingw-w64's std::filesystem sees no reparse point); a link that takes no
// hard link is therefore not copied, and the step that needed the copy fails before anything
// changes.
std::error_code copy_symbolic_link(const fs::path&, const fs::path&) noexcept {
  return std::error_code(ERROR_NOT_SUPPORTED, std::system_category());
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
