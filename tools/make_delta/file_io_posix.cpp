/*
 * Implements the system-facing file helpers with stdio and std::filesystem, using path names as
 * they are.
 */
#include <cerrno>
#include <cstring>
#include <system_error>

#include "file_io.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

FileHandle open_file(const fs::path& path, const char* mode) {
  // Cleared so that a value left by an earlier call is not reported as the cause; if fopen sets
  // none, a general I/O error is reported.
  errno = 0;
  FileHandle file(std::fopen(path.c_str(), mode));
  if (!file) {
    const bool writing = std::strchr(mode, 'w') != nullptr;
    throw fs::filesystem_error(writing ? "cannot create file" : "cannot open file", path,
                               errno != 0 ? std::error_code(errno, std::generic_category())
                                          : std::make_error_code(std::errc::io_error));
  }
  return file;
}

std::uint64_t file_size_of(const fs::path& path) {
  // This overload throws a filesystem_error that already names the path.
  return fs::file_size(path);
}

std::uint32_t permission_bits(const fs::path& path) {
  return static_cast<std::uint32_t>(fs::status(path).permissions() & fs::perms::all);
}

fs::path::string_type native_file_name(const fs::path& path) {
  return path.native();
}

}  // namespace updater::make_delta
