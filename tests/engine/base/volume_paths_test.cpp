// What the flush of whole volumes reaches: one path on each volume that the files and folders to
// write through lie on, so that backups copied to another volume are written through as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/volume_identity.h"
#include "base/volume_paths.h"
#include "test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> shown(const std::vector<VolumePath>& paths) {
  std::vector<std::string> lines;
  for (const VolumePath& one : paths) {
    lines.push_back(one.path.filename().string() + (one.folder ? "/" : ""));
  }
  return lines;
}

TEST(OnePathPerVolume, NamesEachVolumeOnceAndAPathThatCannotBeExaminedOnItsOwn) {
  TempDir dir;
  write_file(dir / "staged/a.dll", "a");
  write_file(dir / "staged/b.dll", "b");
  fs::create_directories(dir / "backup");
  EXPECT_EQ(
      shown(one_path_per_volume({dir / "staged/a.dll", dir / "staged/b.dll"}, {dir / "backup"})),
      std::vector<std::string>{"a.dll"});
  EXPECT_EQ(shown(one_path_per_volume({}, {dir / "backup"})), std::vector<std::string>{"backup/"});
  EXPECT_EQ(shown(one_path_per_volume({dir / "gone", dir / "staged/a.dll", dir / "gone2"}, {})),
            (std::vector<std::string>{"gone", "a.dll", "gone2"}));

  // A second volume, where the system has one at hand: a backup copied there is reached too.
  const fs::path other = fs::path("/dev/shm") / ("volume-paths-" + dir.path().filename().string());
  std::error_code error;
  fs::create_directories(other, error);
  if (error || volume_identity(other) == volume_identity(dir.path())) {
    GTEST_SKIP() << "no second volume at /dev/shm";
  }
  write_file(other / "copied.dll", "c");
  const auto chosen =
      one_path_per_volume({dir / "staged/a.dll", other / "copied.dll"}, {dir / "backup", other});
  fs::remove_all(other);
  EXPECT_EQ(shown(chosen), (std::vector<std::string>{"a.dll", "copied.dll"}));
}

}  // namespace
}  // namespace updater
