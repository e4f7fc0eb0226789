#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "package/package_file.h"

namespace updater {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& package) {
  throw std::filesystem::filesystem_error(what, package,
                                          std::error_code(errno, std::generic_category()));
}

}  // namespace

PackageFile::PackageFile(const std::filesystem::path& package)
    : path_(package), descriptor_(::open(package.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (descriptor_ < 0) {
    fail("cannot open delta package", package);
  }
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    const int error = errno;
    ::close(descriptor_);
    errno = error;
    fail("cannot read delta package", package);
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
}

PackageFile::~PackageFile() {
  ::close(descriptor_);
}

std::size_t PackageFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(descriptor_, static_cast<char*>(out) + done, size - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read delta package", path_);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::FILE* create_extracted_file(const std::filesystem::path& file) {
  return std::fopen(file.c_str(), "wb");
}

}  // namespace updater
