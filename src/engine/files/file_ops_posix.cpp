#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"

namespace updater {

namespace fs = std::filesystem;

namespace detail {

SequentialReader::SequentialReader(const fs::path& path, const char* purpose)
    : path_(path), purpose_(purpose), handle_(-1) {
  int fd = -1;
  // Without O_NONBLOCK the open of a FIFO waits for a writer, which may never come; for a regular
  // file the flag changes nothing.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw fs::filesystem_error(std::string("cannot open file for ") + purpose_, path_,
                               last_os_error());
  }
  handle_ = fd;
  // A FIFO or a device has no content of its own to read (it would give nothing, or no end), and
  // the type is taken from the opened file, so that nothing put in its place after a check counts.
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const std::error_code error = last_os_error();
    ::close(fd);
    throw fs::filesystem_error(std::string("cannot examine file for ") + purpose_, path_, error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw fs::filesystem_error(
        std::string("cannot read file for ") + purpose_, path_,
        std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory
                                                     : std::errc::not_supported));
  }
  // Only a hint for the kernel's read-ahead; a refusal changes nothing but speed.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

SequentialReader::~SequentialReader() {
  ::close(static_cast<int>(handle_));
}

std::size_t SequentialReader::read(unsigned char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, capacity);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      throw fs::filesystem_error(std::string("cannot read file for ") + purpose_, path_,
                                 last_os_error());
    }
  }
}

std::error_code rename_over(const fs::path& source, const fs::path& target) noexcept {
  if (std::rename(source.c_str(), target.c_str()) == 0) {
    return {};
  }
  return last_os_error();
}

bool is_transient_lock(const std::error_code& error, const fs::path&) {
  return error.category() == std::generic_category() &&
         (error.value() == EACCES || error.value() == EPERM);
}

// Another process's lock never refuses a rename or a removal here; what the wait was for is a
// permission, which its own message names.
bool is_held_by_another_process(const std::error_code&) noexcept {
  return false;
}

}  // namespace detail

namespace {

// Copies with the source's access and modification times. False when `options` forbid replacing
// a file at `destination` and one is there.
bool copy_keeping_times(const fs::path& source, const fs::path& destination,
                        fs::copy_options options) {
  // Read before the copy: reading the source may itself move its access time forward.
  struct stat source_status {};
  if (::stat(source.c_str(), &source_status) != 0) {
    throw fs::filesystem_error("cannot read the timestamps of", source, last_os_error());
  }
  std::error_code error;
  fs::copy_file(source, destination, options, error);
  if (error == std::errc::file_exists && options == fs::copy_options::none) {
    return false;
  }
  if (error) {
    throw fs::filesystem_error("cannot copy file", source, destination, error);
  }
  const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
  if (::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0) {
    throw fs::filesystem_error("cannot set the timestamps of", destination, last_os_error());
  }
  return true;
}

}  // namespace

void copy_file_with_metadata(const fs::path& source, const fs::path& destination) {
  copy_keeping_times(source, destination, fs::copy_options::overwrite_existing);
}

// Names are found as they are written: a name in another letter case is another file.
fs::path spelling_on_disk(const fs::path& path) {
  return path;
}

void take_over_permissions(const fs::path& replacement, const fs::path& replaced) {
  // Only the read, write and run bits: set-user-id, set-group-id and sticky bits on the package's
  // bytes would hand them the rights of whoever owns the file, root when the updater runs as
  // root.
  fs::permissions(replacement, fs::status(replaced).permissions() & fs::perms::all);
}

namespace detail {

bool copy_to_new_file(const fs::path& source, const fs::path& destination) {
  // Without overwrite_existing the copy creates its file exclusively (O_EXCL).
  return copy_keeping_times(source, destination, fs::copy_options::none);
}

// A rename needs the right to write the folder, never the file it replaces.
std::error_code rename_over_read_only(const fs::path& source, const fs::path& target,
                                      RenameCall rename) noexcept {
  return rename(source, target);
}

std::error_code rename_over_read_only(const fs::path& source, const fs::path& target) noexcept {
  return rename_over_read_only(source, target, rename_over);
}

}  // namespace detail

}  // namespace updater

namespace updater::detail {

// linkat without AT_SYMLINK_FOLLOW: POSIX leaves open whether link() follows a symbolic link.
std::error_code create_hard_link(const fs::path& existing, const fs::path& link) noexcept {
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) == 0) {
    return {};
  }
  return last_os_error();
}

std::error_code copy_symbolic_link(const fs::path& link, const fs::path& copy) noexcept {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) {
    return error;
  }
  if (::symlink(target.c_str(), copy.c_str()) == 0) {
    return {};
  }
  return last_os_error();
}

bool is_link_refused(const std::error_code& error) noexcept {
  if (error.category() != std::generic_category()) {
    return false;
  }
  switch (error.value()) {
    case EXDEV:   // another volume
    case EPERM:   // a file system without links (FAT), or links forbidden for this file
    case EMLINK:  // the file has as many links as it may
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return true;
    default:
      return false;
  }
}

bool is_name_taken(const std::error_code& error) noexcept {
  return error.category() == std::generic_category() && error.value() == EEXIST;
}

}  // namespace updater::detail
