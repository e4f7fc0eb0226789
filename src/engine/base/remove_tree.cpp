#include "base/remove_tree.h"

#include <system_error>
#include <vector>

#include "base/folder_listing.h"
#include "base/remove_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Empties `folder` (a real folder, not a link), then removes it.
void remove_folder_contents_and_self(const fs::path& folder) noexcept {
  std::vector<FolderEntry> entries;
  try {
    std::error_code error;
    entries = list_folder(folder, error);
  } catch (...) {
    // Out of memory while listing: nothing was listed, the folder stays.
  }
  for (const FolderEntry& entry : entries) {
    if (entry.kind == EntryKind::folder) {
      remove_folder_contents_and_self(entry.path);
    } else {
      // A link goes as a link. A backup of a read-only file is read-only too, and must go all
      // the same.
      remove_file(entry.path);
    }
  }
  remove_empty_folder(folder);
}

}  // namespace

void remove_tree_ignoring_errors(const fs::path& root) noexcept {
  switch (entry_kind(root)) {
    case EntryKind::missing:
    case EntryKind::link:
      return;
    case EntryKind::folder:
      remove_folder_contents_and_self(root);
      return;
    case EntryKind::file:
      remove_file(root);
      return;
  }
}

}  // namespace updater
