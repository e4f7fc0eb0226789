/*
 * Implements the system-facing file helpers with wide Windows calls, passing names through
 * extended_path while errors carry the path as the caller gave it.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/windows_api.h"
#include "file_io.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

FileHandle open_file(const fs::path& path, const char* mode) {
  // Cleared so that an older error is not reported if _wfopen sets none.
  errno = 0;
  // The wide form, so that names outside the ANSI code page open too.
  const std::wstring wide_mode(mode, mode + std::strlen(mode));
  FileHandle file(_wfopen(extended_path(path).c_str(), wide_mode.c_str()));
  if (!file) {
    const bool writing = std::strchr(mode, 'w') != nullptr;
    throw fs::filesystem_error(writing ? "cannot create file" : "cannot open file", path,
                               errno != 0 ? std::error_code(errno, std::generic_category())
                                          : std::make_error_code(std::errc::io_error));
  }
  return file;
}

std::uint64_t file_size_of(const fs::path& path) {
  // Asks for the attributes by name, so the file need not be opened to be measured.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(extended_path(path).c_str(), GetFileExInfoStandard, &data)) {
    throw fs::filesystem_error("cannot read file size", path, last_os_error());
  }
  // The query succeeds for folders as well, so they have to be turned away here.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw fs::filesystem_error("cannot read file size", path,
                               std::make_error_code(std::errc::is_a_directory));
  }
  // The cast must come before the shift, as the high half has only 32 bits: high 1 and low 5 give
  // 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::uint32_t permission_bits(const fs::path&) {
  return 0644;
}

fs::path::string_type native_file_name(const fs::path& path) {
  return extended_path(path);
}

}  // namespace updater::make_delta
