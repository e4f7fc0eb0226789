/*
 * Compares two files by size first and then in step, block by block, up to the first difference.
 * read_block throws on a read error, so a short count reliably means the end of the file.
 */
#include "file_io.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_block(std::FILE* file, const fs::path& path, std::uint8_t* buffer,
                       std::size_t size) {
  const std::size_t count = std::fread(buffer, 1, size, file);
  if (count < size && std::ferror(file)) {
    throw fs::filesystem_error("cannot read file", path,
                               std::error_code(errno, std::generic_category()));
  }
  return count;
}

}  // namespace

bool files_equal(const fs::path& first, const fs::path& second) {
  if (file_size_of(first) != file_size_of(second)) {
    return false;
  }
  FileHandle a = open_file(first, "rb");
  FileHandle b = open_file(second, "rb");
  constexpr std::size_t block = 1 << 20;
  std::vector<std::uint8_t> buffer_a(block), buffer_b(block);
  for (;;) {
    const std::size_t count_a = read_block(a.get(), first, buffer_a.data(), block);
    const std::size_t count_b = read_block(b.get(), second, buffer_b.data(), block);
    // The counts come first, so that memcmp looks only at bytes that both reads delivered.
    if (count_a != count_b || std::memcmp(buffer_a.data(), buffer_b.data(), count_a) != 0) {
      return false;
    }
    // Files of exactly one block take a second round, which reads 0 bytes from each and ends here.
    if (count_a < block) {
      return true;
    }
  }
}

}  // namespace updater::make_delta
