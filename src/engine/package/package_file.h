// The package and its signature, each opened once and read through that one handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace updater {

// A file opened for reading only, read at given offsets. The open never waits: a FIFO or a
// device in the file's place is opened without blocking, and its type is taken from the opened
// handle, so that nothing swapped in between a look at the name and the open can pass unseen.
// On Windows the file is opened with a share mode that shuts out writers, deleters and renamers
// for as long as the handle lives.
class ReadOnlyFile {
 public:
  // `what` names the file in error messages ("delta package"). Throws std::filesystem::error
  // with the system's reason when the file cannot be opened.
  ReadOnlyFile(const std::filesystem::path& file, std::string what);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether the handle is a regular file (not a folder, FIFO, socket or device).
  bool regular() const { return regular_; }
  std::uint64_t size() const { return size_; }
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file. Throws
  // std::filesystem::error on a read error.
  std::size_t read_at(std::uint64_t offset, void* out, std::size_t size) const;

 private:
  [[noreturn]] void fail(const char* action, std::error_code error) const;

  std::filesystem::path path_;
  std::string what_;
  std::intptr_t handle_;  // a descriptor, or a HANDLE
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

// The delta package. Anything but a regular file is refused with UpdateApplyError
// "更新包不是普通文件：{file name}".
class PackageFile : public ReadOnlyFile {
 public:
  explicit PackageFile(const std::filesystem::path& package);
};

// Creates `file` (or empties it) for writing extracted bytes; nullptr with errno set on failure.
std::FILE* create_extracted_file(const std::filesystem::path& file);

namespace detail {

// The platform halves behind ReadOnlyFile: package_file_posix.cpp and package_file_win.cpp. Each
// returns the system's error, or no error on success.
struct OpenedHandle {
  std::intptr_t handle = -1;
  bool regular = false;
  std::uint64_t size = 0;
};
std::error_code open_read_only(const std::filesystem::path& file, OpenedHandle& opened) noexcept;
void close_read_only(std::intptr_t handle) noexcept;
std::error_code read_at(std::intptr_t handle, std::uint64_t offset, void* out, std::size_t size,
                        std::size_t& done) noexcept;

}  // namespace detail

}  // namespace updater
