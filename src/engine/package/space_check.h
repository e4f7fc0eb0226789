// Refusing work that would fill the install directory's volume.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/free_space.h"

namespace updater {

// Space left free on top of what an update needs, for the system and the application itself.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = std::uint64_t{64} << 20;

// Raises UpdateApplyError "磁盘空间不足，无法安装更新：需要 {n} MB，可用 {m} MB。" unless `needed`
// bytes plus FREE_SPACE_MARGIN fit into what `free_space` reports for `folder`.
void require_free_space(const std::filesystem::path& folder, std::uint64_t needed,
                        const FreeSpaceQuery& free_space);

}  // namespace updater
