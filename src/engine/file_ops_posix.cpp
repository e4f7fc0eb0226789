/*
 * Carries out the file operations with POSIX calls: sequential reading, renaming, copying and hard
 * links. The reader and the copy functions throw on failure, while rename_over and
 * create_hard_link hand back an error code. The predicates then sort such codes by errno value,
 * and a code outside the generic category matches none of them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_ops.h"
#include "file_ops_platform.h"
#include "os_error.h"

namespace updater {

namespace fs = std::filesystem;

namespace detail {

SequentialReader::SequentialReader(const fs::path& path, const char* purpose)
    : path_(path), purpose_(purpose), handle_(-1) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw fs::filesystem_error(std::string("cannot open file for ") + purpose_, path_,
                               last_os_error());
  }
  // Stored only after open succeeded: a constructor that throws runs no destructor, so close never
  // sees -1.
  handle_ = fd;
  // Only a hint for the kernel's read-ahead; a refusal changes nothing but speed.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

SequentialReader::~SequentialReader() {
  ::close(static_cast<int>(handle_));
}

// May return fewer bytes than `capacity` before the end of the file, so callers read on until they
// get 0. A read interrupted by a signal before any byte arrived is repeated.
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

}  // namespace detail

void copy_file_with_metadata(const fs::path& source, const fs::path& destination) {
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
  // Must follow the copy, since writing the content sets a new modification time.
  fs::last_write_time(destination, fs::last_write_time(source));
}

void take_over_permissions(const fs::path& replacement, const fs::path& replaced) {
  fs::permissions(replacement, fs::status(replaced).permissions());
}

}  // namespace updater

namespace updater::detail {

// An existing `link` is not replaced: the call fails with EEXIST, which is_name_taken recognises.
std::error_code create_hard_link(const fs::path& existing, const fs::path& link) noexcept {
  if (::link(existing.c_str(), link.c_str()) == 0) {
    return {};
  }
  return last_os_error();
}

// True sends back_up_file on to saving a copy or a symbolic link instead; for other errors, such
// as ENOSPC, it throws.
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
    // Where both names share one value, as on Linux, a second case label would not compile.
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
