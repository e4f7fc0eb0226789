// Windows only: a path in the form that every Win32 call takes whatever its length.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace updater {

// `path` made absolute and written in the extended-length form (`\\?\C:\...` or
// `\\?\UNC\server\share\...`), which the system passes on unchanged, without the 260-character
// limit and without depending on the long-path policy. The form skips the system's own folding of
// "." and ".." steps, so they are folded here first. A path already in that form, or naming a
// device
// (`\\.\`), is returned as it is.
std::wstring extended_path(const std::filesystem::path& path);

// The same for callers that throw nothing: the error that stood in the way (the current folder
// unknown for a relative path, no memory), with `name` then left as it was.
std::error_code extended_path(const std::filesystem::path& path, std::wstring& name) noexcept;

// The same path in its ordinary form: `\\?\` and `\\?\UNC\` taken off again, for a path that the
// system hands back (GetFinalPathNameByHandleW) and for messages.
std::filesystem::path without_extended_prefix(const std::filesystem::path& path);

}  // namespace updater
