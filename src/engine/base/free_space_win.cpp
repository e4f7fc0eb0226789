#include <windows.h>

#include <system_error>

#include "base/extended_path.h"
#include "base/free_space.h"

namespace updater {

std::uint64_t available_space(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  // The caller's share, which honours disk quotas, rather than the volume's whole free space.
  // The extended form reaches a folder past 260 characters whatever the long-path policy; the
  // call wants a folder's name to end in a separator.
  std::wstring name = extended_path(folder);
  if (!name.ends_with(L'\\')) {
    name += L'\\';
  }
  if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) {
    throw std::filesystem::filesystem_error(
        "cannot query the free space of the volume", folder,
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  return available.QuadPart;
}

}  // namespace updater
