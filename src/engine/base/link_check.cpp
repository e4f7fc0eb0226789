/*
 * Either check finding something is enough: the status is taken without following links.
 */
#include "base/link_check.h"

#include <system_error>

namespace updater {

bool something_at(const std::filesystem::path& path) noexcept {
  std::error_code unknown;
  return std::filesystem::exists(std::filesystem::symlink_status(path, unknown)) || is_link(path);
}

}  // namespace updater
