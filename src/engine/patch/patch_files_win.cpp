#include <algorithm>
#include <system_error>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/owned_handle_win.h"
#include "base/windows_api.h"
#include "patch/patch_files.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Windows counts the bytes of one read or write in 32 bits.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

using FileHandle = OwnedHandle<CloseHandle>;

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

// Opens an existing file for reading (others may read it too) and gives its size.
HANDLE open_for_reading(const fs::path& path, std::uint64_t& size) {
  const HANDLE handle = CreateFileW(extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    fail("cannot open file for reading", path, last_os_error());
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handle, &length)) {
    const std::error_code error = last_os_error();
    CloseHandle(handle);
    fail("cannot read file size", path, error);
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return handle;
}

}  // namespace

// Windows reads a mapping ahead by its own measure; there is no hint to give.
MappedFile::MappedFile(const fs::path& path, MappedReading) {
  std::uint64_t size = 0;
  FileHandle file(open_for_reading(path, size));
  if (size == 0) {
    return;  // an empty file cannot be mapped
  }
  // The view keeps the mapping and the file open; both handles can go once it exists.
  const HANDLE mapping_handle =
      CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping_handle == nullptr) {
    fail("cannot map file", path, last_os_error());
  }
  FileHandle mapping(mapping_handle);
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) {
    fail("cannot map file", path, last_os_error());
  }
  data_ = static_cast<const std::uint8_t*>(view);
  size_ = static_cast<std::size_t>(size);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    UnmapViewOfFile(const_cast<std::uint8_t*>(data_));
  }
}

// A view's pages that were read stay in the working set until the system trims it; unmapping
// a part of a view is not possible.
void MappedFile::release_before(std::uint64_t) {}

PositionalFile::PositionalFile(const fs::path& path)
    : path_(path), handle_(reinterpret_cast<std::intptr_t>(open_for_reading(path, size_))) {}

PositionalFile::~PositionalFile() {
  CloseHandle(as_handle(handle_));
}

std::size_t PositionalFile::read_at(std::uint64_t offset, std::uint8_t* out,
                                    std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    // ReadFile on a synchronous handle reads at the OVERLAPPED structure's offset.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(count - done, MAX_SLICE));
    if (!ReadFile(as_handle(handle_), out + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      fail("cannot read file", path_, last_os_error());
    }
    if (got == 0) {
      break;  // the file ends (it shrank since its size was taken)
    }
    done += got;
  }
  return done;
}

SequentialWriter::SequentialWriter(const fs::path& path)
    : path_(path),
      handle_(reinterpret_cast<std::intptr_t>(CreateFileW(extended_path(path).c_str(),
                                                          GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr))) {
  if (as_handle(handle_) == INVALID_HANDLE_VALUE) {
    fail("cannot open file for writing", path, last_os_error());
  }
}

SequentialWriter::~SequentialWriter() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) {
    CloseHandle(as_handle(handle_));
  }
}

void SequentialWriter::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto want = static_cast<DWORD>(std::min(bytes.size() - done, MAX_SLICE));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data() + done, want, &written, nullptr)) {
      fail("cannot write file", path_, last_os_error());
    }
    done += written;
  }
}

void SequentialWriter::close() {
  const HANDLE handle = as_handle(handle_);
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  if (!CloseHandle(handle)) {
    fail("cannot write file", path_, last_os_error());
  }
}

void rename_over(const fs::path& source, const fs::path& target) {
  if (!MoveFileExW(extended_path(source).c_str(), extended_path(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    throw fs::filesystem_error("cannot rename file", source, target, last_os_error());
  }
}

}  // namespace updater
