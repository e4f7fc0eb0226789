#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/os_error.h"
#include "patch/patch_files.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Linux moves at most about 2 GiB per call.
constexpr std::size_t MAX_SLICE = std::size_t{1} << 30;

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

// Opens an existing regular file for reading and gives its size.
int open_for_reading(const fs::path& path, std::uint64_t& size) {
  // The old file is an installed file: without O_NONBLOCK a FIFO there would make the open wait
  // for a writer. For a regular file the flag changes nothing.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    fail("cannot open file for reading", path, last_os_error());
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const std::error_code error = last_os_error();
    ::close(descriptor);
    fail("cannot read file size", path, error);
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(descriptor);
    fail("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
  // A FIFO or a device has no size to read up to: it would pass for an empty file.
  if (!S_ISREG(status.st_mode)) {
    ::close(descriptor);
    fail("cannot read file", path, std::make_error_code(std::errc::not_supported));
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return descriptor;
}

}  // namespace

MappedFile::MappedFile(const fs::path& path, MappedReading reading) {
  std::uint64_t size = 0;
  const int descriptor = open_for_reading(path, size);
  if (size == 0) {
    ::close(descriptor);
    return;
  }
  void* data =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, descriptor, 0);
  const std::error_code error = last_os_error();
  ::close(descriptor);  // the mapping keeps the file
  if (data == MAP_FAILED) {
    fail("cannot map file", path, error);
  }
  if (reading == MappedReading::in_order) {
    ::madvise(data, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  }
  data_ = static_cast<const std::uint8_t*>(data);
  size_ = static_cast<std::size_t>(size);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
}

void MappedFile::release_before(std::uint64_t offset) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset, size_)) / page * page;
  if (data_ == nullptr || end <= released_) {
    return;
  }
  // Only a hint: a failure leaves the pages where they are, which is merely less frugal.
  ::madvise(const_cast<std::uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

PositionalFile::PositionalFile(const fs::path& path)
    : path_(path), handle_(open_for_reading(path, size_)) {}

PositionalFile::~PositionalFile() {
  ::close(static_cast<int>(handle_));
}

std::size_t PositionalFile::read_at(std::uint64_t offset, std::uint8_t* out,
                                    std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got =
        ::pread(static_cast<int>(handle_), out + done, std::min(count - done, MAX_SLICE),
                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read file", path_, last_os_error());
    }
    if (got == 0) {
      break;  // the file ends (it shrank since its size was taken)
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

SequentialWriter::SequentialWriter(const fs::path& path)
    : path_(path), handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
  if (handle_ < 0) {
    fail("cannot open file for writing", path, last_os_error());
  }
}

SequentialWriter::~SequentialWriter() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

void SequentialWriter::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data() + done,
                                    std::min(bytes.size() - done, MAX_SLICE));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write file", path_, last_os_error());
    }
    done += static_cast<std::size_t>(written);
  }
}

void SequentialWriter::close() {
  const int descriptor = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(descriptor) != 0) {
    fail("cannot write file", path_, last_os_error());
  }
}

void rename_over(const fs::path& source, const fs::path& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) {
    throw fs::filesystem_error("cannot rename file", source, target, last_os_error());
  }
}

}  // namespace updater
