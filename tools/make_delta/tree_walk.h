// Listing the files of one release folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "path_filter.h"

namespace updater::make_delta {

struct ReleaseFile {
  std::filesystem::path path;  // where it lies on disk
  std::uint64_t size = 0;
};

struct ReleaseLink {
  std::filesystem::path path;       // where it lies on disk
  std::optional<std::string> text;  // what it leads to; absent when it cannot be read
};

struct ReleaseTree {
  // The files that may be packed, keyed by their forward-slash UTF-8 path inside the release.
  std::map<std::string, ReleaseFile> files;
  // The links (symbolic links; on Windows junctions and other name reparse points too), keyed
  // like the files. A package carries none: a link is left as it is installed.
  std::map<std::string, ReleaseLink> links;
  // Files that the updater would refuse, with the reason.
  std::map<std::string, std::string> refused;
  // Every path met, excluded ones too (without what lies below an excluded folder): the updater
  // cannot turn a file into a folder or back, whatever the publisher left out.
  std::set<std::string> all_files;
  std::set<std::string> all_folders;
};

// Walks `root` without following links. Excluded entries are passed over silently. Links are
// listed, not followed, and left for the package builder to judge. Any other entry that is
// neither a regular file nor a folder raises std::runtime_error: the package can carry regular
// files only, and leaving one out would break the release.
ReleaseTree walk_release_tree(const std::filesystem::path& root, const ExcludeList& excludes);

}  // namespace updater::make_delta
