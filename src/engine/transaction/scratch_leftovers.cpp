#include "transaction/scratch_leftovers.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/layout.h"
#include "base/link_check.h"
#include "base/path_identity.h"
#include "base/scratch_names.h"
#include "base/text.h"
#include "package/path_rules.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Folders that are not looked into, by their identity key below the install directory.
std::vector<std::string> folders_left_alone() {
  std::vector<std::string> keys = {path_identity_key(WORK_ROOT), path_identity_key(BACKUP_ROOT)};
  for (std::string_view prefix : PROTECTED_PREFIXES) {
    prefix.remove_suffix(1);  // the trailing "/"
    keys.push_back(path_identity_key(prefix));
  }
  return keys;
}

void sweep(const fs::path& folder, const std::string& relative,
           const std::vector<std::string>& left_alone) noexcept {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  try {
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(*it);
    }
  } catch (...) {
    // Out of memory while listing: look at what was listed.
  }
  for (const fs::directory_entry& entry : entries) {
    try {
      // The type comes with the listing where the system gives it, without a further call; a
      // symbolic link is never taken for a folder, and a junction, which the runtime on Windows
      // takes for one, is told apart by is_link.
      std::error_code unknown;
      const bool symbolic_link = entry.is_symlink(unknown);
      const bool folder = !unknown && !symbolic_link && entry.is_directory(unknown);
      if (unknown) {
        continue;
      }
      if (folder && !is_link(entry.path())) {
        const std::string below =
            (relative.empty() ? "" : relative + "/") + utf8_of(entry.path().filename());
        if (std::find(left_alone.begin(), left_alone.end(), path_identity_key(below)) ==
            left_alone.end()) {
          sweep(entry.path(), below, left_alone);
        }
      } else if (!folder && is_scratch_name(utf8_of(entry.path().filename()))) {
        fs::remove(entry.path(), unknown);  // a link goes as a link
      }
    } catch (...) {
      // That entry stays.
    }
  }
}

}  // namespace

void remove_scratch_leftovers(const fs::path& install) noexcept {
  try {
    sweep(install, "", folders_left_alone());
  } catch (...) {
    // Nothing is removed.
  }
}

}  // namespace updater
