/*
 * Reads and writes whole files through Win32 calls, with every failure raised as a
 * filesystem_error naming the path. Both directions move the data in slices of at most MAX_SLICE
 * bytes, because ReadFile and WriteFile take a 32-bit count, and advance by what the system
 * reports as transferred.
 */
#include <algorithm>
#include <system_error>

#include "base/os_error.h"
#include "base/owned_handle_win.h"
#include "base/windows_api.h"
#include "patch/whole_file_platform.h"

namespace updater::detail {

namespace fs = std::filesystem;

namespace {

// Callers pass last_os_error() as an argument, so the code is captured before unwinding destroys
// the file handle, whose closing could change it.
[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

using FileHandle = OwnedHandle<CloseHandle>;

}  // namespace

FileBytes read_file(const fs::path& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    fail("cannot open file for reading", path, last_os_error());
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.get(), &length)) {
    fail("cannot read file size", path, last_os_error());
  }
  FileBytes result;
  // The size is fixed here: bytes appended later are not read, and an empty file skips the loop.
  const auto size = static_cast<std::size_t>(length.QuadPart);
  result.data = allocate_bytes(size);
  while (result.size < size) {
    const auto want = static_cast<DWORD>(std::min(size - result.size, MAX_SLICE));
    DWORD got = 0;
    if (!ReadFile(file.get(), result.data.get() + result.size, want, &got, nullptr)) {
      fail("cannot read file", path, last_os_error());
    }
    if (got == 0) {
      break;  // the file shrank since its size was taken
    }
    result.size += got;
  }
  return result;
}

// CREATE_ALWAYS empties an existing file first, so a failure midway leaves partial content behind.
// An empty span produces an empty file.
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    fail("cannot open file for writing", path, last_os_error());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto want = static_cast<DWORD>(std::min(bytes.size() - done, MAX_SLICE));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, want, &written, nullptr)) {
      fail("cannot write file", path, last_os_error());
    }
    done += written;
  }
  // Closing explicitly lets a failed close reach the caller as a write error.
  if (!file.close()) {
    fail("cannot write file", path, last_os_error());
  }
}

}  // namespace updater::detail
