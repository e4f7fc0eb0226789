/*
 * Delegates whole-file input and output to the platform layer, creating missing parent folders
 * before writing.
 */
#include "patch/bsdiff_file_io.h"

#include "patch/whole_file_platform.h"

namespace updater {

namespace fs = std::filesystem;

FileBytes read_whole_file(const fs::path& path) {
  return detail::read_file(path);
}

void write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, so nothing needs creating.
  if (!parent.empty()) {
    fs::create_directories(parent);
  }
  detail::write_file(path, bytes);
}

}  // namespace updater
