// The failure record: written whole, inside the install directory only, never through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/new_file.h"
#include "entry_tree.h"
#include "folder_link_or_skip.h"
#include "test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::tree_of;
using test_support::write_file;

using Tree = std::map<std::string, std::string>;

// Chinese text and a line break: the record holds the message's bytes and nothing else.
const std::string MESSAGE = "更新后文件校验失败：a.txt\n第二行";
const std::string THEIRS = "not the updater's";

class FailureRecord : public ::testing::Test {
 protected:
  TempDir root;
  fs::path install = root / "app";
  fs::path outside = root / "outside";

  void SetUp() override {
    write_file(install / "Ostrelle.exe", "launcher");
    fresh_outside();
  }

  // The folder beside the install directory, holding one file of someone else's.
  void fresh_outside() {
    fs::remove_all(outside);
    write_file(outside / "theirs.txt", THEIRS);
  }

  void expect_outside_unchanged() { EXPECT_EQ(tree_of(outside), (Tree{{"theirs.txt", THEIRS}})); }
};

TEST_F(FailureRecord, CreatesItsFolderAndReplacesAnEarlierRecord) {
  ASSERT_TRUE(write_failure_record(install, "an earlier, longer failure message"));
  ASSERT_TRUE(write_failure_record(install, MESSAGE));
  EXPECT_EQ(tree_of(install), (Tree{{"Ostrelle.exe", "launcher"},
                                    {"assets", "<folder>"},
                                    {"assets/update_error.txt", MESSAGE}}));
}

TEST_F(FailureRecord, AFolderInItsPlaceFailsAndLeavesNothingBehind) {
  fs::create_directories(install / "assets/update_error.txt");
  EXPECT_FALSE(write_failure_record(install, MESSAGE));
  EXPECT_EQ(tree_of(install / "assets"), (Tree{{"update_error.txt", "<folder>"}}));
}

// The record's folder is reached by name below the install directory; a link at `assets` that
// leads out of it must not carry the record, or the folders made for it, along.
TEST_F(FailureRecord, IsNotWrittenWhenItsFolderLiesOutsideTheInstallDirectory) {
  for (const std::string leads_to : {"outside", "outside/not yet there"}) {
    SCOPED_TRACE(leads_to);
    fresh_outside();
    MAKE_FOLDER_LINK(root / leads_to, install / "assets");
    const Tree installed = tree_of(install);

    EXPECT_FALSE(write_failure_record(install, MESSAGE));
    EXPECT_EQ(tree_of(install), installed);
    expect_outside_unchanged();
    fs::remove(install / "assets");
  }
}

TEST_F(FailureRecord, IsWrittenThroughALinkThatStaysInside) {
  fs::create_directories(install / "data");
  MAKE_FOLDER_LINK(install / "data", install / "assets");
  EXPECT_TRUE(write_failure_record(install, MESSAGE));
  EXPECT_EQ(read_file(install / "data/update_error.txt"), MESSAGE);
  EXPECT_TRUE(tree_of(install).at("assets").starts_with("->"));
}

#ifndef _WIN32
// A link at the record's own name is replaced by the record, not written through, wherever it
// leads (Windows makes such file links only with a privilege).
TEST_F(FailureRecord, ReplacesALinkInTheRecordsPlaceInsteadOfFollowingIt) {
  for (const fs::path& leads_to : {outside / "theirs.txt", outside / "not yet there.txt"}) {
    SCOPED_TRACE(leads_to);
    fresh_outside();
    fs::create_directories(install / "assets");
    fs::create_symlink(leads_to, install / "assets/update_error.txt");

    EXPECT_TRUE(write_failure_record(install, MESSAGE));
    EXPECT_EQ(tree_of(install / "assets"), (Tree{{"update_error.txt", MESSAGE}}));
    expect_outside_unchanged();
    fs::remove_all(install / "assets");
  }
}
#endif

// The record is first written under a fresh name, which is created exclusively: whatever takes
// that name first (a link put there between the choice of the name and the opening, above all)
// is neither written through nor emptied.
TEST_F(FailureRecord, TheFreshFileIsCreatedExclusivelyAndNeverThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& fresh)> occupy;  // what stands at the name beforehand
  };
  std::vector<Case> cases = {
      {"an earlier file", [](const fs::path& fresh) { write_file(fresh, THEIRS); }},
#ifndef _WIN32
      {"a link to someone else's file",
       [this](const fs::path& fresh) { fs::create_symlink(outside / "theirs.txt", fresh); }},
      {"a link to a file not yet there",
       [this](const fs::path& fresh) { fs::create_symlink(outside / "new.txt", fresh); }},
#endif
  };
  const fs::path fresh = install / "assets/.update_error_fresh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_outside();
    fs::remove_all(install / "assets");
    fs::create_directories(install / "assets");
    c.occupy(fresh);
    const Tree before = tree_of(install / "assets");

    EXPECT_EQ(write_new_file(fresh, MESSAGE), NewFileOutcome::name_taken);
    EXPECT_EQ(tree_of(install / "assets"), before);
    expect_outside_unchanged();
  }
  fs::remove_all(install / "assets");
  fs::create_directories(install / "assets");
  EXPECT_EQ(write_new_file(fresh, MESSAGE), NewFileOutcome::written);
  EXPECT_EQ(read_file(fresh), MESSAGE);
}

}  // namespace
}  // namespace updater
