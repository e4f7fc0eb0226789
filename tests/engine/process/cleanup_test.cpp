// Removing the update leftovers after a successful update, as every platform does it. Folder
// links are symbolic links on POSIX and junctions on Windows (tests skip where none can be made).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "folder_link_or_skip.h"
#include "process/process_control.h"
#include "process_test_support.h"
#include "test_support.h"

namespace process_tests {
namespace {

using test_support::read_file;
using test_support::write_file;
using updater::path_from_utf8;
using updater::utf8_of;

// Each case puts one package at a path relative to the scratch folder. The other leftovers must go
// whether or not the package is kept. A package in a subfolder of the cache disappears as well,
// since the whole cache folder is removed.
TEST_P(CleanupPackage, DeletesOnlyAPackageDirectlyInTheCache) {
  InstallTree tree;
  const fs::path package = tree.dir / path_from_utf8(GetParam().package);
  // The link has to exist before the package is written, because the package's path runs through
  // it to the real cache.
  if (std::string(GetParam().package).starts_with("install link")) {
    MAKE_FOLDER_LINK(tree.install, tree.dir / "install link");
  }
  write_file(package, "package");
  updater::cleanup_successful_update(package, tree.install);
  EXPECT_EQ(fs::exists(package), GetParam().package_kept);
  tree.expect_leftovers_removed_and_install_kept();
}

// The last value is `package_kept`. The names become part of the test names, so they hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Places, CleanupPackage,
    ::testing::Values(
        PackageCase{"directly_in_cache", "Ostrelle 应用/assets/update_cache/p.zip", false},
        PackageCase{"in_cache_subfolder", "Ostrelle 应用/assets/update_cache/sub/p.zip", false},
        PackageCase{"outside_install", "downloads/p.zip", true},
        PackageCase{"in_assets", "Ostrelle 应用/assets/p.zip", true},
        PackageCase{"given_through_link", "install link/assets/update_cache/p.zip", false}),
    [](const auto& info) { return std::string(info.param.name); });

// One link sits in each of the three trees, all leading to the same outside folder, so following
// any of them while deleting would cost `precious.txt`.
TEST(Cleanup, RemovesFolderLinksInsideTheTreesWithoutFollowingThem) {
  InstallTree tree;
  const fs::path outside = tree.dir / "outside";
  write_file(outside / "precious.txt", "keep me");
  MAKE_FOLDER_LINK(outside, tree.cache / "folder link");
  MAKE_FOLDER_LINK(outside, tree.backup_root / "1700000000" / "folder link");
  MAKE_FOLDER_LINK(outside, tree.work_root / "varnel_update_leftover" / "link");

  // No package was written at this path, so a missing one must not stop the clean-up.
  updater::cleanup_successful_update(tree.dir / "elsewhere.zip", tree.install);

  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  tree.expect_leftovers_removed_and_install_kept();
}

TEST(Cleanup, CacheFolderThatIsALinkKeepsEverythingBehindItButThePackage) {
  InstallTree tree;
  const fs::path target = tree.dir / "real cache";
  write_file(target / "p.zip", "package");
  write_file(target / "other.zip", "other");
  write_file(target / "sub" / "nested.txt", "nested");
  // InstallTree has already made a real cache folder, which must make way for the link.
  fs::remove_all(tree.cache);
  MAKE_FOLDER_LINK(target, tree.cache);

  updater::cleanup_successful_update(tree.cache / "p.zip", tree.install);

  EXPECT_FALSE(fs::exists(target / "p.zip"));
  EXPECT_EQ(read_file(target / "other.zip"), "other");
  EXPECT_EQ(read_file(target / "sub" / "nested.txt"), "nested");
  // `exists` follows the link, so this also needs the target folder to have survived.
  EXPECT_TRUE(fs::exists(tree.cache)) << "the link itself stays";
  // These two roots are real folders here and still go.
  EXPECT_FALSE(fs::exists(tree.backup_root));
  EXPECT_FALSE(fs::exists(tree.work_root));
}

TEST(Cleanup, NothingToRemoveIsNoError) {
  test_support::TempDir dir;
  write_file(dir / "install" / "app.exe", "installed");
  // The first install folder exists without `assets`; the second was never created.
  for (const fs::path& install : {dir / "install", dir / path_from_utf8("从未 创建")}) {
    EXPECT_NO_THROW(
        updater::cleanup_successful_update(install / "assets/update_cache/gone.zip", install));
    // The clean-up must not create the folders it looks for.
    EXPECT_FALSE(fs::exists(install / "assets")) << utf8_of(install);
  }
  EXPECT_EQ(read_file(dir / "install" / "app.exe"), "installed");
}

}  // namespace
}  // namespace process_tests
