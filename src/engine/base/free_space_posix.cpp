#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "base/free_space.h"

namespace updater {

std::uint64_t available_space(const std::filesystem::path& folder) {
  struct statvfs status {};
  if (::statvfs(folder.c_str(), &status) != 0) {
    throw std::filesystem::filesystem_error("cannot query the free space of the volume", folder,
                                            std::error_code(errno, std::generic_category()));
  }
  // f_bavail, not f_bfree: the blocks kept for the superuser are not the updater's to fill.
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

}  // namespace updater
