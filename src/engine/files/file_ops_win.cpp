#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/own_program.h"
#include "base/random_name.h"
#include "base/scratch_names.h"
#include "base/text.h"
#include "base/windows_api.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// What a replaced file hands on to the file that takes its place.
constexpr DWORD TAKEN_OVER_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The attributes that SetFileAttributesW takes; the others (folder, reparse point, compression)
// belong to the file system.
DWORD settable(DWORD attributes) {
  attributes &= FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace

namespace detail {

namespace {

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

SequentialReader::SequentialReader(const fs::path& path, const char* purpose)
    : path_(path), purpose_(purpose), handle_(0) {
  const HANDLE handle =
      CreateFileW(extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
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

std::error_code respell_through_free_name(const fs::path& stored, const fs::path& target) {
  const fs::path between = stored.parent_path() / path_from_utf8(random_name(CASE_CHANGE_PREFIX));
  if (!MoveFileExW(extended_path(stored).c_str(), extended_path(between).c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    return last_os_error();
  }
  if (!MoveFileExW(extended_path(between).c_str(), extended_path(target).c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    const std::error_code error = last_os_error();
    MoveFileExW(extended_path(between).c_str(), extended_path(stored).c_str(),
                MOVEFILE_WRITE_THROUGH);
    return error;
  }
  return {};
}

std::error_code rename_over(const fs::path& source, const fs::path& target) noexcept {
  try {
    const std::wstring target_name = extended_path(target);
    if (!MoveFileExW(extended_path(source).c_str(), target_name.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const std::error_code error = last_os_error();
      // A package may bring a new updater into the folder the updater runs from: its running
      // file cannot be replaced, but it can be renamed aside.
      if ((error.value() != ERROR_ACCESS_DENIED && error.value() != ERROR_SHARING_VIOLATION) ||
          !is_own_program(target)) {
        return error;
      }
      if (const std::error_code aside = replace_own_program(source, target)) {
        return aside;
      }
    }
    // Replacing a file whose name differs only in letter case may keep the old spelling; the
    // file is to be found under the new one (a name whose case changed in the new release, or
    // a restored file under the name it had). A rename that changes only the case does that.
    const fs::path stored = spelling_on_disk(target);
    if (stored.filename().native() == target.filename().native()) {
      return {};
    }
    if (!MoveFileExW(extended_path(stored).c_str(), target_name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return last_os_error();
    }
    // Wine reports such a rename as done and leaves the name as it was; a rename through a
    // free name in between changes the spelling there too.
    if (spelling_on_disk(target).filename().native() != target.filename().native()) {
      return respell_through_free_name(stored, target);
    }
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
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
      // as it is held; a folder at the target is refused for good. (A read-only mark is no
      // reason to wait: the renames and removals take it off themselves.)
      const DWORD attributes = GetFileAttributesW(extended_path(target).c_str());
      return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    default:
      return false;
  }
}

// Every lock that is_transient_lock waits for is another process's handle on the file (a
// running program's image is one too); only a folder's refusal is not, and that is never waited
// for.
bool is_held_by_another_process(const std::error_code& error) noexcept {
  if (error.category() != std::system_category()) {
    return false;
  }
  switch (error.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_DELETE_PENDING:
    case ERROR_ACCESS_DENIED:
      return true;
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
      : handle_(CreateFileW(extended_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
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
  if (!GetFileAttributesExW(extended_path(path).c_str(), GetFileExInfoStandard, &data)) {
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
  if (!CopyFileExW(extended_path(source).c_str(), extended_path(destination).c_str(), nullptr,
                   nullptr, nullptr, flags)) {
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

// A program's right to run does not live in its file's attributes on Windows, but whether the
// file is read-only, hidden or a system file does, and the publisher's new file knows nothing of
// them: it takes them over from the file it replaces, as the permission bits are on other
// systems.
fs::path spelling_on_disk(const fs::path& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(extended_path(path).c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return path;
  }
  FindClose(search);
  return path.parent_path() / found.cFileName;
}

void take_over_permissions(const fs::path& replacement, const fs::path& replaced) {
  const std::wstring replaced_name = extended_path(replaced);
  const std::wstring replacement_name = extended_path(replacement);
  const DWORD kept = GetFileAttributesW(replaced_name.c_str());
  const DWORD own = GetFileAttributesW(replacement_name.c_str());
  if (kept == INVALID_FILE_ATTRIBUTES) {
    throw fs::filesystem_error("cannot read the attributes of", replaced, last_os_error());
  }
  if (own == INVALID_FILE_ATTRIBUTES) {
    throw fs::filesystem_error("cannot read the attributes of", replacement, last_os_error());
  }
  const DWORD attributes = (own & ~TAKEN_OVER_ATTRIBUTES) | (kept & TAKEN_OVER_ATTRIBUTES);
  if (attributes != own && !SetFileAttributesW(replacement_name.c_str(), settable(attributes))) {
    throw fs::filesystem_error("cannot set the attributes of", replacement, last_os_error());
  }
}

namespace detail {

bool copy_to_new_file(const fs::path& source, const fs::path& destination) {
  return copy_keeping_times(source, destination, COPY_FILE_FAIL_IF_EXISTS);
}

// MoveFileExW refuses to replace a file marked read-only, so the mark is taken off the target
// for the rename; the file that takes its place brings its own attributes.
std::error_code rename_over_read_only(const fs::path& source, const fs::path& target,
                                      RenameCall rename) noexcept {
  std::error_code error = rename(source, target);
  if (error.value() != ERROR_ACCESS_DENIED) {
    return error;
  }
  try {
    const std::wstring name = extended_path(target);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesW(name.c_str(), settable(attributes & ~FILE_ATTRIBUTE_READONLY))) {
      return error;
    }
    error = rename(source, target);
    if (error) {
      // The target stays as it was, mark included.
      SetFileAttributesW(name.c_str(), settable(attributes));
    }
    return error;
  } catch (...) {
    return error;
  }
}

std::error_code rename_over_read_only(const fs::path& source, const fs::path& target) noexcept {
  return rename_over_read_only(source, target, rename_over);
}

}  // namespace detail

}  // namespace updater

namespace updater::detail {

// CreateHardLinkW links a symbolic link itself, never what it points to; a folder link (a junction,
// a folder's symbolic link) takes no hard link at all.
std::error_code create_hard_link(const fs::path& existing, const fs::path& link) noexcept {
  try {
    const std::wstring existing_name = extended_path(existing);
    // The links of a file share its attributes, and replacing or deleting a read-only file takes
    // its mark off: a link would lose the mark with it, so such a file is backed up by a copy.
    const DWORD attributes = GetFileAttributesW(existing_name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return std::error_code(ERROR_NOT_SUPPORTED, std::system_category());
    }
    if (CreateHardLinkW(extended_path(link).c_str(), existing_name.c_str(), nullptr)) {
      return {};
    }
    return last_os_error();
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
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
