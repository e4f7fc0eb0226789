#include "base/os_error.h"
#include "base/windows_api.h"
#include "files/durable_files.h"

namespace updater {

namespace fs = std::filesystem;

void flush_file(const fs::path& file) {
  // FlushFileBuffers needs a handle with write access; a reparse point is opened as itself.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw fs::filesystem_error("cannot open to write through to the disk", file, last_os_error());
  }
  const bool flushed = FlushFileBuffers(handle) != 0;
  const std::error_code error = flushed ? std::error_code() : last_os_error();
  CloseHandle(handle);
  if (!flushed) {
    throw fs::filesystem_error("cannot write file through to the disk", file, error);
  }
}

void flush_folder(const fs::path&) {}

void begin_write_back(const fs::path&) noexcept {}

// Folders cannot be flushed on Windows; the renames in them were written through one by one.
void flush_folders(const std::set<fs::path>&) {}

void flush_files(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    flush_file(file);
  }
}

}  // namespace updater
