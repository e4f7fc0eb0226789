#include "file_io.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_block(std::FILE* file, const fs::path& path, std::uint8_t* buffer,
                       std::size_t size) {
  const std::size_t count = std::fread(buffer, 1, size, file);
  if (count < size && std::ferror(file)) {
    throw fs::filesystem_error("cannot read file", path, last_error());
  }
  return count;
}

}  // namespace

FileHandle open_file(const fs::path& path, const char* mode) {
  errno = 0;
#ifdef _WIN32
  // The wide form, so that names outside the ANSI code page open too.
  const std::wstring wide_mode(mode, mode + std::strlen(mode));
  FileHandle file(_wfopen(path.c_str(), wide_mode.c_str()));
#else
  FileHandle file(std::fopen(path.c_str(), mode));
#endif
  if (!file) {
    const bool writing = std::strchr(mode, 'w') != nullptr;
    throw fs::filesystem_error(
        writing ? "cannot create file" : "cannot open file", path,
        errno != 0 ? last_error() : std::make_error_code(std::errc::io_error));
  }
  return file;
}

bool files_equal(const fs::path& first, const fs::path& second) {
  if (fs::file_size(first) != fs::file_size(second)) {
    return false;
  }
  FileHandle a = open_file(first, "rb");
  FileHandle b = open_file(second, "rb");
  constexpr std::size_t block = 1 << 20;
  std::vector<std::uint8_t> buffer_a(block), buffer_b(block);
  for (;;) {
    const std::size_t count_a = read_block(a.get(), first, buffer_a.data(), block);
    const std::size_t count_b = read_block(b.get(), second, buffer_b.data(), block);
    if (count_a != count_b || std::memcmp(buffer_a.data(), buffer_b.data(), count_a) != 0) {
      return false;
    }
    if (count_a < block) {
      return true;
    }
  }
}

std::uint32_t permission_bits(const std::filesystem::path& path) {
  return static_cast<std::uint32_t>(std::filesystem::status(path).permissions() &
                                    std::filesystem::perms::all);
}

}  // namespace updater::make_delta
