/*
 * Wraps the calling thread's last error, cast because error_code holds an int.
 */
#include "base/os_error.h"

#include "base/windows_api.h"

namespace updater {

std::error_code last_os_error() noexcept {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace updater
