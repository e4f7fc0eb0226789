// Telling whether two paths lie on the same volume, where a hard link between them can be made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace updater {

// An identity of the volume that holds `path` itself (a link at `path` is not followed), equal for
// two paths exactly when they lie on the same volume. Nothing when `path` cannot be examined.
std::optional<std::uint64_t> volume_identity(const std::filesystem::path& path) noexcept;

}  // namespace updater
