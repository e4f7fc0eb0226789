/*
 * Classifies paths with lstat, which reports a link itself, and lists a folder by classifying each
 * entry the same way.
 */
#include "base/folder_listing.h"

#include <sys/stat.h>

namespace updater {

namespace fs = std::filesystem;

EntryKind entry_kind(const fs::path& path) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return EntryKind::missing;
  }
  if (S_ISLNK(status.st_mode)) {
    return EntryKind::link;
  }
  return S_ISDIR(status.st_mode) ? EntryKind::folder : EntryKind::file;
}

std::vector<FolderEntry> list_folder(const fs::path& folder, std::error_code& error) {
  std::vector<FolderEntry> entries;
  // A failed open or step sets `error` and ends the loop, keeping the entries gathered so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back({it->path(), entry_kind(it->path())});
  }
  return entries;
}

}  // namespace updater
