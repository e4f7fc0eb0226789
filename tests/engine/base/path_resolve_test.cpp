// Making the install directory and the package path absolute with their links resolved.
#include "base/path_resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/path_identity.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WorkingFolder;
using test_support::write_file;

// Relative paths count from the working folder, and ".." cancels the name before it even where
// that name does not exist: "missing/../other" gives here/other.
TEST(ResolvePath, AnEmptyPathIsTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "here");
  WorkingFolder inside(dir / "here");
  EXPECT_EQ(updater::resolve_path(""), dir / "here");
  EXPECT_EQ(updater::resolve_path("."), dir / "here");
  EXPECT_EQ(updater::resolve_path("missing/../other"), dir / "here" / "other");
}

// Whether a resolved path stays inside a resolved folder: by whole components, never by a shared
// beginning of the text.
TEST(LiesAtOrBelow, ComparesWholeComponentsByThePlatformsRule) {
  // Taking the root from a real path makes the base absolute on each platform, with a drive on
  // Windows. Nothing is created at these paths.
  const fs::path base = fs::temp_directory_path().root_path() / "app";
  struct Case {
    fs::path path;
    fs::path folder;
    bool inside;
  };
  // "apps/assets" begins with the text of "app", and "ap" is a beginning of it, yet neither lies
  // inside. ".." is folded before comparing, so app/../outside is out, while a trailing separator
  // on the folder changes nothing.
  const std::vector<Case> cases = {
      {base, base, true},
      {base / "assets/.update_work", base, true},
      {base / "assets/../assets/x", base, true},
      {base / "assets", base / "", true},
      {base.parent_path() / "apps/assets", base, false},
      {base.parent_path() / "ap", base, false},
      {base.parent_path(), base, false},
      {base / "../outside", base, false},
      {base / "assets", base / "assets/.update_work", false},
#ifdef _WIN32
      {base.parent_path() / "APP/Assets", base, true},
#else
      {base.parent_path() / "APP/Assets", base, false},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater::lies_at_or_below(c.path, c.folder), c.inside)
        << c.path << " in " << c.folder;
  }
}

#ifndef _WIN32
// Folders, links to them and links that lead nowhere, in a scratch folder.
class ResolvePathLinks : public ::testing::Test {
 protected:
  // Expected results are built on this path, so it must itself be free of links.
  TempDir dir;

  void SetUp() override {
    write_file(dir / "real" / "sub" / "deep" / "file.txt", "x");
    fs::create_symlink(dir / "real", dir / "absolute link");
    fs::create_symlink("real", dir / "relative link");
    // A relative target counts from the folder holding the link: this one leads to real/sub/deep,
    // and "../elsewhere" in real/sub leads to real/elsewhere.
    fs::create_symlink("sub/deep", dir / "real" / "deep link");
    fs::create_symlink("missing/place", dir / "dangling");
    fs::create_symlink(dir / "gone", dir / "dangling absolute");
    fs::create_symlink("dangling", dir / "chain to dangling");
    fs::create_symlink("../elsewhere", dir / "real" / "sub" / "up and away");
    // Each of the two names the other, so following them never reaches a folder.
    fs::create_symlink("loop b", dir / "loop a");
    fs::create_symlink("loop a", dir / "loop b");
  }

  // A chain of `count` links, link 1 leading to link 2 and the last to the folder "real".
  fs::path link_chain(int count) {
    // The count is part of the name so that chains of different lengths can stand in the same
    // folder.
    const std::string prefix = "chain" + std::to_string(count) + "-";
    for (int i = 1; i <= count; ++i) {
      // For a count of 3: chain3-1 leads to chain3-2, that to chain3-3, and that to "real". A link
      // may be made before its target exists.
      fs::create_symlink(i == count ? fs::path("real") : fs::path(prefix + std::to_string(i + 1)),
                         dir / (prefix + std::to_string(i)));
    }
    return dir / (prefix + "1");
  }
};

TEST_F(ResolvePathLinks, ResolvesEveryLinkAlsoWhereNothingExists) {
  struct Case {
    const char* given;
    const char* expected;
  };
  // Traced for "chain to dangling/more/../rest": the chain leads to "dangling", that to
  // missing/place, ".." cancels "more", and "rest" is appended. A file in the middle of a path is
  // no error either.
  const std::vector<Case> cases = {
      {"real/sub", "real/sub"},
      {"absolute link/sub", "real/sub"},
      {"relative link/./sub/../sub/", "real/sub"},
      {"real/deep link", "real/sub/deep"},
      // ".." after a link steps out of where the link leads, not back out of the link.
      {"real/deep link/..", "real/sub"},
      {"dangling", "missing/place"},
      {"dangling absolute", "gone"},
      {"chain to dangling", "missing/place"},
      {"chain to dangling/more/../rest", "missing/place/rest"},
      {"real/sub/up and away", "real/elsewhere"},
      {"not there/a/../b", "not there/b"},
      {"real/sub/deep/file.txt", "real/sub/deep/file.txt"},
      {"real/sub/deep/file.txt/below", "real/sub/deep/file.txt/below"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater::resolve_path(dir / c.given), dir / c.expected) << c.given;
  }
  // The same links reached from a relative path: "relative link" gives "real", whose "deep link"
  // gives real/sub/deep.
  WorkingFolder inside(dir.path());
  EXPECT_EQ(updater::resolve_path("relative link/deep link"), dir / "real/sub/deep");
}

TEST_F(ResolvePathLinks, GivesUpAfterFortyLinksLikeTheSystem) {
  // Forty links are still followed, and the plain folder after them does not count towards the
  // limit.
  EXPECT_EQ(updater::resolve_path(link_chain(40) / "sub"), dir / "real/sub");
  // 41 is the shortest chain refused. The last case meets its loop before the final component.
  for (const fs::path& looping : {link_chain(41), dir / "loop a", dir / "loop b" / "x"}) {
    try {
      updater::resolve_path(looping);
      // Records the failure without leaving the loop, so the remaining paths are still tried.
      ADD_FAILURE() << "resolved " << looping;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
      // The message must name the path as the caller gave it, not just the link where resolving
      // stopped.
      EXPECT_NE(std::string(error.what()).find(looping.string()), std::string::npos)
          << error.what();
    }
  }
}
#endif

}  // namespace
