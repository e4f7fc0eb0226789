#include "base/remove_tree.h"

#include <system_error>
#include <vector>

#include "base/link_check.h"
#include "base/remove_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Empties `folder` (a real folder, not a link), then removes it.
void remove_folder_contents_and_self(const fs::path& folder) noexcept {
  std::error_code error;
  std::vector<fs::path> entries;
  try {
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
  } catch (...) {
    // Out of memory while listing: remove what was listed.
  }
  for (const fs::path& entry : entries) {
    const fs::file_status status = fs::symlink_status(entry, error);
    if (!error && fs::is_directory(status) && !is_link(entry)) {
      remove_folder_contents_and_self(entry);
    } else {
      // A backup of a read-only file is read-only too, and must go all the same.
      remove_file(entry);
    }
  }
  fs::remove(folder, error);
}

}  // namespace

void remove_tree_ignoring_errors(const fs::path& root) noexcept {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(root, error);
  if (error || !fs::exists(status)) {
    return;
  }
  if (fs::is_symlink(status) || is_link(root)) {
    return;
  }
  if (fs::is_directory(status)) {
    remove_folder_contents_and_self(root);
  } else {
    remove_file(root);
  }
}

}  // namespace updater
