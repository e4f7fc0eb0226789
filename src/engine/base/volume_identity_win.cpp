#include "base/extended_path.h"
#include "base/volume_identity.h"
#include "base/windows_api.h"

namespace updater {

// The volume serial number, which GetFileInformationByHandle reports for the volume that holds the
// file. The handle asks for no access at all, so no sharing mode of another process refuses it;
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, FILE_FLAG_BACKUP_SEMANTICS a folder.
std::optional<std::uint64_t> volume_identity(const std::filesystem::path& path) noexcept {
  std::wstring name;
  if (extended_path(path, name)) {
    return std::nullopt;
  }
  const HANDLE handle = CreateFileW(
      name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const BOOL known = GetFileInformationByHandle(handle, &information);
  CloseHandle(handle);
  if (!known) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(information.dwVolumeSerialNumber);
}

}  // namespace updater
