/*
 * Implements the file primitives on POSIX descriptors. A descriptor passes to the caller through
 * OpenedHandle only when every step of the open succeeded; on failure it is closed here, so the
 * caller has nothing to release.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "package/package_file.h"

namespace updater {

namespace detail {

std::error_code open_read_only(const std::filesystem::path& file, OpenedHandle& opened) noexcept {
  // Without O_NONBLOCK, opening a FIFO that has no writer waits for one, for ever.
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    return last_os_error();
  }
  struct stat status {};
  const int flags = ::fcntl(descriptor, F_GETFL);
  // O_NONBLOCK was wanted for the open alone, so it is cleared again before the descriptor is
  // handed out.
  if (::fstat(descriptor, &status) != 0 || flags < 0 ||
      ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // Saved before close, which may overwrite errno.
    const std::error_code error = last_os_error();
    ::close(descriptor);
    return error;
  }
  opened.handle = descriptor;
  opened.regular = S_ISREG(status.st_mode);
  opened.size = opened.regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  return {};
}

void close_read_only(std::intptr_t handle) noexcept {
  ::close(static_cast<int>(handle));
}

std::error_code read_at(std::intptr_t handle, std::uint64_t offset, void* out, std::size_t size,
                        std::size_t& done) noexcept {
  done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked before the end of the file, so the loop goes on
    // until `size` is reached or it returns 0.
    const ssize_t got = ::pread(static_cast<int>(handle), static_cast<char*>(out) + done,
                                size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace detail

std::FILE* create_extracted_file(const std::filesystem::path& file) {
  return std::fopen(file.c_str(), "wb");
}

}  // namespace updater
