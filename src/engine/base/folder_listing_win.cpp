#include "base/folder_listing.h"

#include <string>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/windows_api.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

EntryKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return EntryKind::link;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder : EntryKind::file;
}

// A search handle, closed when the object goes.
class Search {
 public:
  Search(const std::wstring& pattern, WIN32_FIND_DATAW& found)
      : handle_(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, 0)) {}
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      FindClose(handle_);
    }
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool next(WIN32_FIND_DATAW& found) { return FindNextFileW(handle_, &found) != 0; }

 private:
  HANDLE handle_;
};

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
  Search search(extended_path(folder) + L"\\*", found);
  if (!search.is_open()) {
    error = last_os_error();
    return entries;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      entries.push_back({folder / name, kind_of(found.dwFileAttributes)});
    }
  } while (search.next(found));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    error = last_os_error();
  }
  return entries;
}

}  // namespace updater
