#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/os_error.h"
#include "patch/whole_file_platform.h"

namespace updater::detail {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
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
    descriptor_ = -1;
    return ::close(descriptor) == 0;
  }

 private:
  int descriptor_;
};

}  // namespace

FileBytes read_file(const fs::path& path) {
  // The old file is an installed file: without O_NONBLOCK a FIFO there would make the open wait
  // for a writer. For a regular file the flag changes nothing.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    fail("cannot open file for reading", path, last_os_error());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    fail("cannot read file size", path, last_os_error());
  }
  if (S_ISDIR(status.st_mode)) {
    fail("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
  // A FIFO or a device has no size to read up to: it would pass for an empty file.
  if (!S_ISREG(status.st_mode)) {
    fail("cannot read file", path, std::make_error_code(std::errc::not_supported));
  }
  FileBytes result;
  const auto size = static_cast<std::size_t>(status.st_size);
  result.data = allocate_bytes(size);
  while (result.size < size) {
    const ssize_t got = ::read(file.get(), result.data.get() + result.size,
                               std::min(size - result.size, MAX_SLICE));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read file", path, last_os_error());
    }
    if (got == 0) {
      break;  // the file shrank since its size was taken
    }
    result.size += static_cast<std::size_t>(got);
  }
  return result;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    fail("cannot open file for writing", path, last_os_error());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written =
        ::write(file.get(), bytes.data() + done, std::min(bytes.size() - done, MAX_SLICE));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write file", path, last_os_error());
    }
    done += static_cast<std::size_t>(written);
  }
  if (!file.close()) {
    fail("cannot write file", path, last_os_error());
  }
}

}  // namespace updater::detail
