// When two paths name the same file: by the platform's rule, which on Windows ignores letter
// case (for every script, not only ASCII) and on other systems compares exactly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

// Whole paths, after "." and ".." steps are folded.
bool same_path(const std::filesystem::path& first, const std::filesystem::path& second);

// Single components of a path.
bool same_path_component(const std::filesystem::path& first, const std::filesystem::path& second);

// Whether `path` is `folder` or lies below it, component by component. Both must be absolute with
// their links already resolved (resolve_path): the comparison looks at the names only.
bool lies_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// A text that is equal for two relative paths (UTF-8, forward slashes) exactly when they name
// the same file.
std::string path_identity_key(std::string_view generic_utf8);

}  // namespace updater
