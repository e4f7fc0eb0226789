// A link to a folder of the kind a user may meet without special rights: a symbolic link on
// POSIX, a junction on Windows (whose symbolic links need a privilege, and which the C++ runtime
// of mingw-w64 cannot make).
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// Makes `link` lead to the folder `target`; a relative `target` is taken from the link's folder.
// False, with `reason` set, when this file system cannot make such a link.
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link,
                      std::string& reason);

}  // namespace test_support
