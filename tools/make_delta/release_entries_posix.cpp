/*
 * Looks at release folders through lstat and std::filesystem on POSIX systems. Listing covers a
 * single level and leaves the descent to the caller, while copying recurses by itself; both take a
 * link found inside the folder as an entry of its own.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "release_entries.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

bool is_release_folder(const fs::path& path) {
  // With the error code overload, a path that is missing or cannot be examined gives false, not an
  // exception.
  std::error_code error;
  return fs::is_directory(path, error);
}

std::vector<ReleaseEntry> list_release_folder(const fs::path& folder) {
  std::vector<ReleaseEntry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    struct stat status {};
    // lstat describes the link itself; stat would describe its target, and a link to a folder
    // would be listed as a folder.
    if (::lstat(entry.path().c_str(), &status) != 0) {
      throw fs::filesystem_error("cannot examine", entry.path(),
                                 std::error_code(errno, std::generic_category()));
    }
    ReleaseEntry listed{entry.path(), ReleaseEntryKind::other, 0};
    if (S_ISREG(status.st_mode)) {
      listed.kind = ReleaseEntryKind::file;
      listed.size = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISDIR(status.st_mode)) {
      listed.kind = ReleaseEntryKind::folder;
    } else if (S_ISLNK(status.st_mode)) {
      listed.kind = ReleaseEntryKind::link;
    }
    entries.push_back(std::move(listed));
  }
  return entries;
}

std::optional<std::string> link_text(const fs::path& link) {
  std::error_code error;
  // The target comes back unresolved, so a dangling link still has a text.
  const fs::path target = fs::read_symlink(link, error);
  if (error) {
    return std::nullopt;
  }
  return utf8_of(target);
}

void copy_release(const fs::path& from, const fs::path& to) {
  // Links stay links: an excluded link must not drag a folder from elsewhere into the copy.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace updater::make_delta
