/*
 * Creates a file, writes its content in as many partial writes as it takes, and removes the file
 * again if a write, the flush or the close fails.
 */
#include "new_file.h"

#include <cerrno>
#include <system_error>

#include "new_file_platform.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

void write_new_file(const fs::path& path, std::string_view content, bool owner_only) {
  errno = 0;
  const int descriptor = detail::create_exclusive(path, owner_only);
  if (descriptor < 0) {
    throw fs::filesystem_error("cannot create file", path, last_error());
  }
  std::error_code failure;
  std::size_t written = 0;
  while (written < content.size()) {
    const auto count =
        detail::write_some(descriptor, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // A count of zero is no progress and sets no errno, so it ends the loop as io_error.
    if (count <= 0) {
      failure = count < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  // The call stands first in the condition so that the descriptor is closed even after a failed
  // write, whose earlier error is kept. Closing also has to precede the removal on Windows.
  if (!detail::flush_and_close(descriptor) && !failure) {
    failure = last_error();
  }
  if (failure) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw fs::filesystem_error("cannot write file", path, failure);
  }
}

}  // namespace updater::make_delta
