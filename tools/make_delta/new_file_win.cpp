#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "base/extended_path.h"
#include "new_file_platform.h"

namespace updater::make_delta::detail {

// Windows has no mode bits: a key file gets the access rules that its folder hands down.
int create_exclusive(const std::filesystem::path& path, bool) {
  return _wopen(extended_path(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}

long write_some(int descriptor, const char* data, std::size_t size) {
  // _write counts in 32 bits.
  return _write(descriptor, data, static_cast<unsigned int>(size > 1u << 30 ? 1u << 30 : size));
}

bool flush_and_close(int descriptor) {
  const bool flushed = _commit(descriptor) == 0;
  return _close(descriptor) == 0 && flushed;
}

}  // namespace updater::make_delta::detail
