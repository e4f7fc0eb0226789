/*
 * Examines the name itself without following it; a failed examination counts as no link.
 */
#include "base/link_check.h"

#include <system_error>

namespace updater {

bool is_link(const std::filesystem::path& path) noexcept {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) && !error;
}

}  // namespace updater
