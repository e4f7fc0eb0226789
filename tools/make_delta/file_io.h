// Opening and comparing files for the package builder, with errors that name the file.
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

// True when the two files hold the same bytes; reads them block by block, so memory use does not
// grow with their size.
bool files_equal(const std::filesystem::path& first, const std::filesystem::path& second);

// The 0777 permission bits of `path`, following links.
std::uint32_t permission_bits(const std::filesystem::path& path);

}  // namespace updater::make_delta
