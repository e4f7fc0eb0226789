/*
 * Sorts the content of a release folder into the containers of a ReleaseTree. Folders wait on an
 * explicit stack and are listed one at a time; an entry's kind, the exclude list and the updater's
 * own refusal decide where it goes. The order of visits does not show in the result, because the
 * containers are ordered by path.
 */
#include "tree_walk.h"

#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "path_filter.h"
#include "release_entries.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

ReleaseTree walk_release_tree(const fs::path& root, const ExcludeList& excludes) {
  if (!is_release_folder(root)) {
    throw fs::filesystem_error("release folder not found", root,
                               std::make_error_code(std::errc::not_a_directory));
  }
  ReleaseTree tree;
  // Folders still to list, each with its forward-slash path ("" for the root).
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    // A copy, not a reference: pop_back destroys the element.
    const auto [folder, folder_relative] = pending.back();
    pending.pop_back();
    for (const ReleaseEntry& entry : list_release_folder(folder)) {
      const std::string name = utf8_of(entry.path.filename());
      // "bin" in the root stays "bin"; "app" inside it becomes "bin/app".
      const std::string relative = folder_relative.empty() ? name : folder_relative + "/" + name;
      const bool excluded = excludes.excludes(relative);
      switch (entry.kind) {
        case ReleaseEntryKind::folder:
          tree.all_folders.insert(relative);
          // An excluded folder is recorded but not listed, so nothing below it is seen.
          if (!excluded) {
            pending.emplace_back(entry.path, relative);
          }
          continue;
        case ReleaseEntryKind::file:
          tree.all_files.insert(relative);
          if (excluded) {
            continue;
          }
          // Asked only about files that are not excluded, so excluding a file also keeps it out of
          // `refused`.
          if (std::optional<std::string> reason = updater_refusal(relative)) {
            tree.refused.emplace(relative, std::move(*reason));
          } else {
            tree.files.emplace(relative, ReleaseFile{entry.path, entry.size});
          }
          continue;
        case ReleaseEntryKind::link:
          if (!excluded) {
            // An unreadable link is kept with an absent text and does not end the walk.
            tree.links.emplace(relative, ReleaseLink{entry.path, link_text(entry.path)});
          }
          continue;
        case ReleaseEntryKind::other:
          if (!excluded) {
            throw std::runtime_error(utf8_of(entry.path) +
                                     " is neither a regular file nor a folder; a package carries "
                                     "regular files only (leave it out with --exclude if the "
                                     "release does not need it)");
          }
          continue;
      }
    }
  }
  return tree;
}

}  // namespace updater::make_delta
