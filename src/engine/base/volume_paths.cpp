/*
 * Walks the files, then the folders, and keeps a path when its volume is new to a set that both
 * passes share.
 */
#include "base/volume_paths.h"

#include <cstdint>
#include <optional>

#include "base/volume_identity.h"

namespace updater {

std::vector<VolumePath> one_path_per_volume(const std::vector<std::filesystem::path>& files,
                                            const std::set<std::filesystem::path>& folders) {
  std::vector<VolumePath> chosen;
  std::set<std::uint64_t> seen;
  const auto consider = [&](const std::filesystem::path& path, bool folder) {
    const std::optional<std::uint64_t> volume = volume_identity(path);
    // An unknown volume never enters `seen`: volumes 7, 7, unknown, unknown keep the first, third
    // and fourth paths.
    if (!volume || seen.insert(*volume).second) {
      chosen.push_back(VolumePath{path, folder});
    }
  };
  for (const std::filesystem::path& file : files) {
    consider(file, false);
  }
  for (const std::filesystem::path& folder : folders) {
    consider(folder, true);
  }
  return chosen;
}

}  // namespace updater
