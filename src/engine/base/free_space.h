// The space left for the updater on the volume that holds a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace updater {

// Bytes that the calling user may still write on the volume holding `folder`. Throws
// std::filesystem::filesystem_error when the system cannot tell.
std::uint64_t available_space(const std::filesystem::path& folder);

// How the engine asks for free space; tests put a fixed answer in its place.
using FreeSpaceQuery = std::function<std::uint64_t(const std::filesystem::path& folder)>;

}  // namespace updater
