/*
 * Wraps one platform handle for reads at given offsets: the constructor takes handle, type and
 * size from a single open, and read_at and the destructor use that same handle. Errors from the
 * detail functions become filesystem_error in fail.
 */
#include "package/package_file.h"

#include <system_error>
#include <utility>

#include "base/text.h"
#include "base/update_error.h"

namespace updater {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file, std::string what)
    : path_(file), what_(std::move(what)) {
  detail::OpenedHandle opened;
  if (const std::error_code error = detail::open_read_only(file, opened)) {
    fail("cannot open ", error);
  }
  handle_ = opened.handle;
  regular_ = opened.regular;
  size_ = opened.size;
}

ReadOnlyFile::~ReadOnlyFile() {
  detail::close_read_only(handle_);
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
  std::size_t done = 0;
  if (const std::error_code error = detail::read_at(handle_, offset, out, size, done)) {
    fail("cannot read ", error);
  }
  return done;
}

void ReadOnlyFile::fail(const char* action, std::error_code error) const {
  throw std::filesystem::filesystem_error(action + what_, path_, error);
}

PackageFile::PackageFile(const std::filesystem::path& package)
    : ReadOnlyFile(package, "delta package") {
  if (!regular()) {
    // The base class is fully built by now, so its destructor closes the handle when this throws.
    throw UpdateApplyError("更新包不是普通文件：" + utf8_of(package.filename()));
  }
}

}  // namespace updater
