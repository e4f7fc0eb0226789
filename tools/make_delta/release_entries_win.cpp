#include <system_error>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/owned_handle_win.h"
#include "base/windows_api.h"
#include "release_entries.h"
#include "reparse_data.h"

// After windows.h, which it needs.
#include <winioctl.h>

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// FindFirstFileExW reports a reparse point's tag in dwReserved0. A tag with the name-surrogate
// bit stands for another name (symbolic links, junctions, mount points); any other tag keeps the
// file's or folder's own content (compression, deduplication, cloud files), which is read through
// it as usual. No Windows reparse point has the tag 0; Wine reports 0 for the Unix links it shows
// as reparse points, which are links too.
ReleaseEntryKind kind_of(const WIN32_FIND_DATAW& found) {
  const DWORD attributes = found.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (found.dwReserved0 == 0 || (found.dwReserved0 & REPARSE_TAG_NAME_SURROGATE) != 0)) {
    return ReleaseEntryKind::link;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ReleaseEntryKind::folder
                                                      : ReleaseEntryKind::file;
}

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, last_os_error());
}

}  // namespace

bool is_release_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(extended_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<ReleaseEntry> list_release_folder(const fs::path& folder) {
  std::vector<ReleaseEntry> entries;
  WIN32_FIND_DATAW found{};
  const OwnedHandle<FindClose> search(FindFirstFileExW((extended_path(folder) + L"\\*").c_str(),
                                                       FindExInfoBasic, &found,
                                                       FindExSearchNameMatch, nullptr, 0));
  if (!search.is_open()) {
    fail("cannot list folder", folder);
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    ReleaseEntry entry{folder / name, kind_of(found), 0};
    if (entry.kind == ReleaseEntryKind::file) {
      entry.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search.get(), &found) != 0);
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    fail("cannot list folder", folder);
  }
  return entries;
}

std::optional<std::string> link_text(const fs::path& link) {
  // The link itself (FILE_FLAG_OPEN_REPARSE_POINT), also one to a folder (BACKUP_SEMANTICS).
  const OwnedHandle<CloseHandle> handle(CreateFileW(
      extended_path(link).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.is_open()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &size, nullptr)) {
    return std::nullopt;
  }
  return reparse_link_text(std::span<const std::uint8_t>(data.data(), size));
}

void copy_release(const fs::path& from, const fs::path& to) {
  if (!CreateDirectoryW(extended_path(to).c_str(), nullptr)) {
    fail("cannot create folder", to);
  }
  for (const ReleaseEntry& entry : list_release_folder(from)) {
    const fs::path target = to / entry.path.filename();
    if (entry.kind == ReleaseEntryKind::folder) {
      copy_release(entry.path, target);
    } else if (entry.kind == ReleaseEntryKind::file &&
               !CopyFileW(extended_path(entry.path).c_str(), extended_path(target).c_str(), TRUE)) {
      fail("cannot copy file", entry.path);
    }
  }
}

}  // namespace updater::make_delta
