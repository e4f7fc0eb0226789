#include <string>

#include "base/durable_files.h"
#include "base/durable_files_win.h"
#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// FlushFileBuffers needs a handle with write access; a reparse point is opened as itself.
HANDLE open_to_flush(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

void flush_file(const fs::path& file) {
  detail::flush_file(file, open_to_flush);
}

void detail::flush_file(const fs::path& file, OpenForFlush open) {
  const std::wstring name = extended_path(file);
  HANDLE handle = open(name);
  // A file marked read-only grants no write access, not even to flush it: a backup copy of a
  // read-only installed file is one. The mark comes off for the flush and goes back on after it.
  std::error_code open_error = handle == INVALID_HANDLE_VALUE ? last_os_error() : std::error_code();
  DWORD marked = INVALID_FILE_ATTRIBUTES;
  if (open_error.value() == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      marked = attributes;
      handle = open(name);
      open_error = handle == INVALID_HANDLE_VALUE ? last_os_error() : std::error_code();
    }
  }
  const bool flushed = handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
  const std::error_code flush_error = flushed || open_error ? std::error_code() : last_os_error();
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
  }
  if (marked != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(name.c_str(), marked);
  }
  if (open_error) {
    throw fs::filesystem_error("cannot open to write through to the disk", file, open_error);
  }
  if (!flushed) {
    throw fs::filesystem_error("cannot write file through to the disk", file, flush_error);
  }
}

std::error_code rename_written_through(const fs::path& source, const fs::path& target) noexcept {
  try {
    if (!MoveFileExW(extended_path(source).c_str(), extended_path(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return last_os_error();
    }
    return {};
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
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

void flush_files_and_folders(const std::vector<fs::path>& files,
                             const std::set<fs::path>& folders) {
  flush_files(files);
  flush_folders(folders);
}

}  // namespace updater
