/*
 * Tells what a path names from its attribute bits and lists a folder through a FindFirstFileExW
 * search. Both go through kind_of, so an entry gets its kind by the same rule whether examined
 * alone or met in a listing.
 */
#include "base/folder_listing.h"

#include <string>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/owned_handle_win.h"
#include "base/windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

EntryKind kind_of(DWORD attributes) {
  // Tested first because a junction carries the directory bit too and would otherwise count as a
  // folder.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return EntryKind::link;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder : EntryKind::file;
}

// Starts a search of the names that `pattern` matches, the first one found in `found`.
HANDLE first_match(const std::wstring& pattern, WIN32_FIND_DATAW& found) {
  return FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                          0);
}

}  // namespace

EntryKind entry_kind(const fs::path& path) noexcept {
  try {
    const DWORD attributes = GetFileAttributesW(extended_path(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? EntryKind::missing : kind_of(attributes);
  } catch (...) {
    return EntryKind::missing;
  }
}

std::vector<FolderEntry> list_folder(const fs::path& folder, std::error_code& error) {
  error.clear();
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW found{};
  const OwnedHandle<FindClose> search(first_match(extended_path(folder) + L"\\*", found));
  if (!search.is_open()) {
    error = last_os_error();
    return entries;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      // The search already delivers the attributes, so no second query per entry is needed.
      entries.push_back({folder / name, kind_of(found.dwFileAttributes)});
    }
  } while (FindNextFileW(search.get(), &found) != 0);
  // FindNextFileW returns zero both at the end and on failure; only the last error tells them
  // apart.
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    error = last_os_error();
  }
  return entries;
}

}  // namespace updater
