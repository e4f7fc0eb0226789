// Creating a file that must not exist yet: the one place of make-delta that asks the operating
// system for exclusive creation and for the permission bits of a new file.
#pragma once

#include <filesystem>
#include <string_view>

namespace updater::make_delta {

// Creates `path` with `content`, failing with std::filesystem::filesystem_error (file_exists)
// when anything is there already, a link included; nothing existing is ever overwritten. With
// `owner_only`, the file is created with mode 0600 (POSIX; on Windows it gets the folder's
// inherited access rules). A file that cannot be written completely is removed again.
void write_new_file(const std::filesystem::path& path, std::string_view content, bool owner_only);

}  // namespace updater::make_delta
