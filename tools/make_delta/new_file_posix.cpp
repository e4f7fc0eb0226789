#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "new_file_platform.h"

namespace updater::make_delta::detail {

int create_exclusive(const std::filesystem::path& path, bool owner_only) {
  // O_EXCL refuses an existing name, a dangling link included, so nothing is written through one.
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        owner_only ? 0600 : 0644);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

long write_some(int descriptor, const char* data, std::size_t size) {
  return static_cast<long>(::write(descriptor, data, size));
}

bool flush_and_close(int descriptor) {
  const bool flushed = ::fsync(descriptor) == 0;
  return ::close(descriptor) == 0 && flushed;
}

}  // namespace updater::make_delta::detail
