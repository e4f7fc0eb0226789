// Making a path absolute with its symbolic links resolved, also where it does not exist (yet).
#pragma once

#include <filesystem>

namespace updater {

// `path` made absolute, an empty path standing for the current folder, with every symbolic link
// in it resolved (a last one that leads nowhere too) and "." and ".." steps folded. From the
// first component that does not exist on, the rest is taken as written. Raises
// std::filesystem::filesystem_error when a component cannot be examined, or when more than 40
// links are met on the way, as the system's own path lookup would (ELOOP).
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace updater
