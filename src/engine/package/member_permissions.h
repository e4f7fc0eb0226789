// The permission bits that an extracted package member receives.
#pragma once

#include <cstdint>
#include <filesystem>

namespace updater {

// Gives the extracted file `file` the permission bits `mode` (only its 0777 bits: never set-uid,
// set-gid or sticky). Where the file system has no run bit (Windows) this does nothing.
void apply_member_permissions(const std::filesystem::path& file, std::uint32_t mode);

}  // namespace updater
