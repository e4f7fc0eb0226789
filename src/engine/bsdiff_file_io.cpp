/*
 * Reads a whole file into one buffer and writes one buffer out as a whole file, through a Windows
 * and a POSIX half with the same internal functions. In each half an owner object closes the
 * system handle on every way out, and a loop moves the data slice by slice, advancing by what the
 * system really moved. System failures become a filesystem_error that names the path. The writer
 * closes its handle explicitly before it returns, since a destructor could not report a failed
 * close.
 */
#include "bsdiff_file_io.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min and std::max usable
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

// Reads and writes are issued in slices no system call refuses (Linux moves at most about
// 2 GiB per call, Windows counts in 32 bits); a file that fits in one slice takes one call.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

// Callers pass last_error() as an argument, so the code is taken before unwinding closes the
// handle and possibly overwrites it.
[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

#ifdef _WIN32

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  // Gives up ownership before closing, so the destructor does not close the handle a second time,
  // even when this close fails.
  bool close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

FileBytes read_file(const fs::path& path) {
  // Sharing for reading only makes the open fail while another handle has write access, and keeps
  // new writers out during the read.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    fail("cannot open file for reading", path, last_error());
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.get(), &length)) {
    fail("cannot read file size", path, last_error());
  }
  FileBytes result;
  const auto size = static_cast<std::size_t>(length.QuadPart);
  result.data = allocate_bytes(size);
  // `result.size` is both the offset of the next read and the final count, so it covers only bytes
  // that were really read.
  while (result.size < size) {
    // At most 2^30, so the cast to 32 bits loses nothing: 2.5 GiB is requested as 1, 1 and 0.5
    // GiB.
    const auto want = static_cast<DWORD>(std::min(size - result.size, MAX_SLICE));
    DWORD got = 0;
    if (!ReadFile(file.get(), result.data.get() + result.size, want, &got, nullptr)) {
      fail("cannot read file", path, last_error());
    }
    if (got == 0) {
      break;  // the file shrank since its size was taken
    }
    result.size += got;
  }
  return result;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Share mode 0 keeps others from opening the file until it is closed; CREATE_ALWAYS empties an
  // existing file at once.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    fail("cannot open file for writing", path, last_error());
  }
  std::size_t done = 0;
  // Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const auto want = static_cast<DWORD>(std::min(bytes.size() - done, MAX_SLICE));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, want, &written, nullptr)) {
      fail("cannot write file", path, last_error());
    }
    done += written;
  }
  if (!file.close()) {
    fail("cannot write file", path, last_error());
  }
}

#else

// Must run before any other call that can change errno.
std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return descriptor_; }
  // Closes now, so that a failure to flush the data reaches the caller.
  bool close() {
    const int descriptor = descriptor_;
    // After a failed close the number may already belong to another file, so the destructor must
    // not see it again.
    descriptor_ = -1;
    return ::close(descriptor) == 0;
  }

 private:
  int descriptor_;
};

FileBytes read_file(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    fail("cannot open file for reading", path, last_error());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    fail("cannot read file size", path, last_error());
  }
  // Opening a folder read-only succeeds on POSIX, so it is refused here, before its size is used
  // for an allocation.
  if (S_ISDIR(status.st_mode)) {
    fail("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
  FileBytes result;
  const auto size = static_cast<std::size_t>(status.st_size);
  result.data = allocate_bytes(size);
  while (result.size < size) {
    const ssize_t got = ::read(file.get(), result.data.get() + result.size,
                               std::min(size - result.size, MAX_SLICE));
    if (got < 0) {
      // A signal arrived before any byte was moved; the same read is repeated at the same offset.
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read file", path, last_error());
    }
    if (got == 0) {
      break;  // the file shrank since its size was taken
    }
    result.size += static_cast<std::size_t>(got);
  }
  return result;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The mode counts only when the file is created, and the umask narrows it; an existing file
  // keeps its own.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    fail("cannot open file for writing", path, last_error());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written =
        ::write(file.get(), bytes.data() + done, std::min(bytes.size() - done, MAX_SLICE));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write file", path, last_error());
    }
    // write may take fewer bytes than asked; the next turn continues after them.
    done += static_cast<std::size_t>(written);
  }
  if (!file.close()) {
    fail("cannot write file", path, last_error());
  }
}

#endif

}  // namespace

FileBytes read_whole_file(const fs::path& path) {
  return read_file(path);
}

void write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, which create_directories cannot create.
  if (!parent.empty()) {
    fs::create_directories(parent);
  }
  write_file(path, bytes);
}

}  // namespace updater
