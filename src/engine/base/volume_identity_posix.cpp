/*
 * The device number that lstat reports serves as the identity; a failed lstat gives none.
 */
#include <sys/stat.h>

#include "base/volume_identity.h"

namespace updater {

std::optional<std::uint64_t> volume_identity(const std::filesystem::path& path) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_dev);
}

}  // namespace updater
