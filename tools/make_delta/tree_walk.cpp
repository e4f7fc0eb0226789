#include "tree_walk.h"

#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "path_filter.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

ReleaseTree walk_release_tree(const fs::path& root, const ExcludeList& excludes) {
  if (!fs::is_directory(root)) {
    throw fs::filesystem_error("release folder not found", root,
                               std::make_error_code(std::errc::not_a_directory));
  }
  ReleaseTree tree;
  // Folders still to list, each with its forward-slash path ("" for the root).
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    const auto [folder, folder_relative] = pending.back();
    pending.pop_back();
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = utf8_of(entry.path().filename());
      const std::string relative = folder_relative.empty() ? name : folder_relative + "/" + name;
      const fs::file_status status = entry.symlink_status();
      const bool excluded = excludes.excludes(relative);
      if (fs::is_directory(status)) {
        tree.all_folders.insert(relative);
        if (!excluded) {
          pending.emplace_back(entry.path(), relative);
        }
        continue;
      }
      if (fs::is_regular_file(status)) {
        tree.all_files.insert(relative);
        if (excluded) {
          continue;
        }
        if (std::optional<std::string> reason = updater_refusal(relative)) {
          tree.refused.emplace(relative, std::move(*reason));
        } else {
          tree.files.emplace(relative, ReleaseFile{entry.path(), entry.file_size()});
        }
        continue;
      }
      if (excluded) {
        continue;
      }
      const std::string what =
          fs::is_symlink(status) ? "a symbolic link" : "neither a regular file nor a folder";
      throw std::runtime_error(utf8_of(entry.path()) + " is " + what +
                               "; a package carries regular files only (leave it out with "
                               "--exclude if the release does not need it)");
    }
  }
  return tree;
}

}  // namespace updater::make_delta
