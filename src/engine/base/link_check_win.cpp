#include "base/link_check.h"

#include "base/extended_path.h"
#include "base/windows_api.h"

namespace updater {

// GetFileAttributesW reports the reparse point itself, never what it leads to: junctions, mount
// points and symbolic links of every kind.
bool is_link(const std::filesystem::path& path) noexcept {
  try {
    const DWORD attributes = GetFileAttributesW(extended_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace updater
