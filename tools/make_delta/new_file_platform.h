// The system calls of write_new_file, one half per platform (new_file_posix.cpp, new_file_win.cpp).
#pragma once

#include <cstddef>
#include <filesystem>

namespace updater::make_delta::detail {

// Creates `path` exclusively for writing (nothing existing, a link included, is ever opened) and
// returns its descriptor, or -1 with errno set. `owner_only` asks for mode 0600 where modes exist.
int create_exclusive(const std::filesystem::path& path, bool owner_only);
// Writes some of `size` bytes; returns how many, or -1 with errno set.
long write_some(int descriptor, const char* data, std::size_t size);
// Writes the file through to the disk and closes it; false (errno set) when either fails.
bool flush_and_close(int descriptor);

}  // namespace updater::make_delta::detail
