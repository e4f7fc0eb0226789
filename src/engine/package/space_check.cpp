#include "package/space_check.h"

#include <limits>
#include <string>

#include "base/update_error.h"

namespace updater {

namespace {

constexpr std::uint64_t MEGABYTE = std::uint64_t{1} << 20;

}  // namespace

void require_free_space(const std::filesystem::path& folder, std::uint64_t needed,
                        const FreeSpaceQuery& free_space) {
  // Declared sizes come from the package, so the sum must not wrap around.
  const std::uint64_t required =
      needed > std::numeric_limits<std::uint64_t>::max() - FREE_SPACE_MARGIN
          ? std::numeric_limits<std::uint64_t>::max()
          : needed + FREE_SPACE_MARGIN;
  const std::uint64_t available = free_space(folder);
  if (available < required) {
    // Rounded so that the figures never suggest that it would just fit.
    const std::uint64_t required_mb = required / MEGABYTE + (required % MEGABYTE != 0 ? 1 : 0);
    throw UpdateApplyError("磁盘空间不足，无法安装更新：需要 " + std::to_string(required_mb) +
                           " MB，可用 " + std::to_string(available / MEGABYTE) + " MB。");
  }
}

}  // namespace updater
