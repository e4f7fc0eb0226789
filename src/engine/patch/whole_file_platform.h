// The platform halves of whole-file reads and writes: whole_file_posix.cpp, whole_file_win.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "patch/bsdiff_file_io.h"

namespace updater::detail {

// Reads and writes are issued in slices no system call refuses (Linux moves at most about
// 2 GiB per call, Windows counts in 32 bits); a file that fits in one slice takes one call.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

// The whole content of an existing file; the file itself is neither created nor changed.
FileBytes read_file(const std::filesystem::path& path);

// Creates `path` or replaces its content with `bytes`.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace updater::detail
