// The form of a path that the Windows shell takes (Windows only).
#pragma once

#include <filesystem>

namespace updater::detail {

// The shell takes no path of MAX_PATH characters or more, with or without the extended-length
// prefix, and neither does a process's working folder: a longer path comes back in its short
// (8.3) form, which fits as long as the volume keeps short names; a shorter one as it is.
std::filesystem::path shell_form(const std::filesystem::path& path);

}  // namespace updater::detail
