// Removing one file or link, as a delete or a clean-up needs it.
#pragma once

#include <filesystem>
#include <system_error>

namespace updater {

// Removes the file or link at `path`; a link to a folder goes as a link, never what it leads to.
// On Windows a file marked read-only is removed too (the mark is taken off first and put back
// when the removal still fails). The system's error when it fails, nothing was there included.
std::error_code remove_file(const std::filesystem::path& path) noexcept;

// Removes the empty folder at `path` (not a link to one), whatever the length of the path.
std::error_code remove_empty_folder(const std::filesystem::path& path) noexcept;

}  // namespace updater
