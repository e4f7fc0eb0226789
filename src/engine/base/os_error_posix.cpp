/*
 * Wraps the calling thread's errno, which the generic category reads as POSIX values.
 */
#include "base/os_error.h"

#include <cerrno>

namespace updater {

std::error_code last_os_error() noexcept {
  return std::error_code(errno, std::generic_category());
}

}  // namespace updater
