/*
 * Maps a regular file read-only for as long as the MappedFile lives. The constructor opens, checks
 * and maps it, release_before gives pages back as the reader moves on, and the destructor unmaps
 * the whole range.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mapped_file.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void _fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor on every way out of the constructor; the mapping stays valid without it.
struct DescriptorCloser {
  int descriptor;
  ~DescriptorCloser() {
    if (descriptor >= 0) {
      close(descriptor);
    }
  }
};

}  // namespace

MappedFile::MappedFile(const fs::path& path) {
  DescriptorCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.descriptor < 0) {
    _fail("cannot open file", path);
  }
  struct stat status {};
  if (fstat(file.descriptor, &status) != 0) {
    _fail("cannot read file size", path);
  }
  if (!S_ISREG(status.st_mode)) {
    // fstat succeeded, so errno says nothing useful until it is set here.
    errno = EINVAL;
    _fail("not a regular file", path);
  }
  size_ = static_cast<std::size_t>(status.st_size);
  if (size_ == 0) {
    return;  // an empty file cannot be mapped and needs no mapping
  }
  void* view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.descriptor, 0);
  if (view == MAP_FAILED) {
    _fail("cannot map file", path);
  }
  data_ = static_cast<const std::uint8_t*>(view);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    munmap(const_cast<std::uint8_t*>(data_), size_);
  }
}

void MappedFile::release_before(std::uint64_t offset) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds down to a whole page, as the page holding `offset` is still needed: with 4096-byte
  // pages, 10000 gives 8192.
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset, size_)) / page * page;
  // released_ only moves forward, so a smaller or repeated offset does nothing.
  if (data_ == nullptr || end <= released_) {
    return;
  }
  // Only a hint: a failure leaves the pages where they are, which is merely less frugal.
  madvise(const_cast<std::uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace updater::make_delta
