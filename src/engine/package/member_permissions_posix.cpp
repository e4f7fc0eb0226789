/*
 * Sets an extracted file's permission bits from the given mode and throws when that fails.
 */
#include <system_error>

#include "package/member_permissions.h"

namespace updater {

void apply_member_permissions(const std::filesystem::path& file, std::uint32_t mode) {
  std::error_code error;
  // A mode of 04755 is masked to 0755, which then replaces the old bits.
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode & 0777u),
                               std::filesystem::perm_options::replace, error);
  if (error) {
    throw std::filesystem::filesystem_error("cannot set the permissions of an extracted file", file,
                                            error);
  }
}

}  // namespace updater
