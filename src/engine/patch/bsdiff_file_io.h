// Whole-file reads and writes for the patch applier: one read, one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "patch/byte_buffer.h"

namespace updater {

struct FileBytes {
  ByteBuffer data;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// The whole content of `path`. Throws std::filesystem::filesystem_error naming the file.
FileBytes read_whole_file(const std::filesystem::path& path);

// Creates the parent folder with its missing ancestors, then writes `bytes` to `path` (creating
// the file or replacing its content). Throws std::filesystem::filesystem_error naming the path.
void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace updater
