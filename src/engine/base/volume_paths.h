// One path on each volume that a set of paths lies on, for flushes that write a whole volume
// through at once.
#pragma once

#include <filesystem>
#include <set>
#include <vector>

namespace updater {

struct VolumePath {
  std::filesystem::path path;
  bool folder = false;
};

// One of `files` or `folders` on each volume they lie on, in the order first met (the files
// first). A path that cannot be examined stands for a volume of its own, so that what flushes it
// reports why.
std::vector<VolumePath> one_path_per_volume(const std::vector<std::filesystem::path>& files,
                                            const std::set<std::filesystem::path>& folders);

}  // namespace updater
