// Opening, measuring and comparing files for the package builder, with errors that name the file.
// The system-facing calls have a half per platform (file_io_posix.cpp, file_io_win.cpp); on
// Windows they take every path in its extended-length form, so that release files deeper than
// 260 characters open as any other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace updater::make_delta {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with a C stdio `mode` ("rb", "wb"). Raises std::filesystem::filesystem_error naming
// the path when it cannot be opened.
FileHandle open_file(const std::filesystem::path& path, const char* mode);

// The size of the regular file at `path`. Raises std::filesystem::filesystem_error.
std::uint64_t file_size_of(const std::filesystem::path& path);

// True when the two files hold the same bytes; reads them block by block, so memory use does not
// grow with their size.
bool files_equal(const std::filesystem::path& first, const std::filesystem::path& second);

// The permission bits that a package member made from `path` carries: the file's 0777 bits on
// POSIX systems, following links. Windows has no run bit and the updater sets no mode there, so
// every file gets 0644, the mode of a plain file of a POSIX release: a package built on Windows
// is then the same as one built on Linux from files without run bits.
std::uint32_t permission_bits(const std::filesystem::path& path);

// `path` as libraries that take a system file name want it (libarchive's *_w calls on Windows,
// where it is the extended-length form).
std::filesystem::path::string_type native_file_name(const std::filesystem::path& path);

}  // namespace updater::make_delta
