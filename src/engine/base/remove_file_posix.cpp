#include "base/remove_file.h"

#include <unistd.h>

#include "base/os_error.h"

namespace updater {

// unlink never follows a link, and a file's own mode does not decide whether it may go.
std::error_code remove_file(const std::filesystem::path& path) noexcept {
  if (::unlink(path.c_str()) == 0) {
    return {};
  }
  return last_os_error();
}

std::error_code remove_empty_folder(const std::filesystem::path& path) noexcept {
  if (::rmdir(path.c_str()) == 0) {
    return {};
  }
  return last_os_error();
}

}  // namespace updater
