/*
 * Gives read access to a whole file's bytes through a memory mapping. The constructor opens,
 * measures and maps the file, leaving data_ and size_ set for the object's lifetime, and the
 * destructor unmaps the view.
 */
#include <system_error>

#include "base/extended_path.h"
#include "base/windows_api.h"
#include "mapped_file.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// GetLastError is read while the caller's HandleCloser objects are still alive, so their
// CloseHandle calls cannot overwrite the code.
[[noreturn]] void _fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(
      what, path, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, CreateFileMappingW with null; neither
    // may be closed.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
  }
};

}  // namespace

MappedFile::MappedFile(const fs::path& path) {
  HandleCloser file{CreateFileW(extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) {
    _fail("cannot open file", path);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.handle, &size)) {
    _fail("cannot read file size", path);
  }
  size_ = static_cast<std::size_t>(size.QuadPart);
  if (size_ == 0) {
    return;  // an empty file cannot be mapped and needs no mapping
  }
  HandleCloser mapping{CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (mapping.handle == nullptr) {
    _fail("cannot map file", path);
  }
  void* view = MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    _fail("cannot map file", path);
  }
  // Both handles close on return, yet the view stays valid, because Windows keeps the mapping
  // alive until UnmapViewOfFile.
  data_ = static_cast<const std::uint8_t*>(view);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    UnmapViewOfFile(data_);
  }
}

void MappedFile::release_before(std::uint64_t) {}

}  // namespace updater::make_delta
