#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
    : path_(package), descriptor_(_wopen(package.c_str(), _O_RDONLY | _O_BINARY)) {
  if (descriptor_ < 0) {
    fail("cannot open delta package", package);
  }
  struct _stat64 status {};
  if (_fstat64(descriptor_, &status) != 0) {
    const int error = errno;
    _close(descriptor_);
    errno = error;
    fail("cannot read delta package", package);
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
}

PackageFile::~PackageFile() {
  _close(descriptor_);
}

// The descriptor belongs to this object alone, so moving its position cannot disturb anyone.
std::size_t PackageFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
  if (_lseeki64(descriptor_, static_cast<__int64>(offset), SEEK_SET) < 0) {
    fail("cannot read delta package", path_);
  }
  std::size_t done = 0;
  while (done < size) {
    const unsigned int want =
        static_cast<unsigned int>(std::min<std::size_t>(size - done, INT_MAX));
    const int got = _read(descriptor_, static_cast<char*>(out) + done, want);
    if (got < 0) {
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
  return _wfopen(file.c_str(), L"wb");
}

}  // namespace updater
