#include "new_file.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

#ifdef _WIN32

int create_exclusive(const fs::path& path, bool) {
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int write_some(int descriptor, const char* data, std::size_t size) {
  return _write(descriptor, data, static_cast<unsigned int>(size > 1u << 30 ? 1u << 30 : size));
}
bool flush_and_close(int descriptor) {
  const bool flushed = _commit(descriptor) == 0;
  return _close(descriptor) == 0 && flushed;
}

#else

int create_exclusive(const fs::path& path, bool owner_only) {
  // O_EXCL refuses an existing name, a dangling link included, so nothing is written through one.
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        owner_only ? 0600 : 0644);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}
ssize_t write_some(int descriptor, const char* data, std::size_t size) {
  return ::write(descriptor, data, size);
}
bool flush_and_close(int descriptor) {
  const bool flushed = ::fsync(descriptor) == 0;
  return ::close(descriptor) == 0 && flushed;
}

#endif

}  // namespace

void write_new_file(const fs::path& path, std::string_view content, bool owner_only) {
  errno = 0;
  const int descriptor = create_exclusive(path, owner_only);
  if (descriptor < 0) {
    throw fs::filesystem_error("cannot create file", path, last_error());
  }
  std::error_code failure;
  std::size_t written = 0;
  while (written < content.size()) {
    const auto count = write_some(descriptor, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      failure = count < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  if (!flush_and_close(descriptor) && !failure) {
    failure = last_error();
  }
  if (failure) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw fs::filesystem_error("cannot write file", path, failure);
  }
}

}  // namespace updater::make_delta
