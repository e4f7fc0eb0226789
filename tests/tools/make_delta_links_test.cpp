// Links and deep paths in release folders, on Linux and (under Wine) on Windows, where the folder
// listing, the links and the paths past 260 characters go through the system's own calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/remove_tree.h"
#include "base/text.h"
#include "folder_link.h"
#include "package_builder.h"
#include "release_entries.h"
#include "reparse_data.h"
#include "test_support.h"
#include "transaction/transaction.h"
#include "tree_walk.h"
#ifdef _WIN32
#include "windows_helpers.h"
#endif

namespace updater::make_delta {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// REPARSE_DATA_BUFFER bytes: the tag, the length of what follows, the name offsets and lengths,
// for a symbolic link its flags, then the substitute and print names (UTF-16).
std::vector<std::uint8_t> reparse_buffer(std::uint32_t tag, const std::u16string& substitute,
                                         const std::u16string& print) {
  std::vector<std::uint8_t> names;
  for (const std::u16string* name : {&substitute, &print}) {
    for (const char16_t unit : *name) {
      names.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      names.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
  }
  std::vector<std::uint8_t> body;
  const auto put = [&body](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  };
  put(0, 2);
  put(static_cast<std::uint32_t>(substitute.size() * 2), 2);
  put(static_cast<std::uint32_t>(substitute.size() * 2), 2);
  put(static_cast<std::uint32_t>(print.size() * 2), 2);
  if (tag == REPARSE_TAG_SYMLINK) {
    put(1, 4);  // SYMLINK_FLAG_RELATIVE
  }
  body.insert(body.end(), names.begin(), names.end());
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 4; ++i) {
    data.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
  }
  data.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  data.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  data.push_back(0);
  data.push_back(0);
  data.insert(data.end(), body.begin(), body.end());
  return data;
}

TEST(ReparseLinkText, Table) {
  const std::vector<std::uint8_t> symlink =
      reparse_buffer(REPARSE_TAG_SYMLINK, u"libfoo.so.1", u"libfoo.so.1");
  std::vector<std::uint8_t> cut = symlink;
  cut.resize(cut.size() - 2);
  std::vector<std::uint8_t> inconsistent = symlink;
  inconsistent[10] = 0xFF;  // the substitute name's length, far past the data
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"relative symbolic link", symlink, "libfoo.so.1"},
      {"absolute symbolic link, names outside ASCII",
       reparse_buffer(REPARSE_TAG_SYMLINK, u"\\??\\C:\\数据\\𝄞", u"C:\\数据\\𝄞"),
       "\\??\\C:\\数据\\𝄞"},
      {"junction", reparse_buffer(REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\Data", u"C:\\Data"),
       "junction: \\??\\C:\\Data"},
      {"another name surrogate: tag and data",
       {0x1B, 0, 0, 0xA0, 2, 0, 0, 0, 0xAB, 0xCD},
       "reparse tag a000001b: ab cd"},
      {"data cut short", cut, std::nullopt},
      {"a name past the data", inconsistent, std::nullopt},
      {"a lone surrogate", reparse_buffer(REPARSE_TAG_SYMLINK, u"a\xD800", u"a"), std::nullopt},
      {"no header", {0x0C, 0, 0, 0xA0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reparse_link_text(c.data), c.text);
  }
}

// A link at `link` to the folder or file `target` (relative to the link's folder). Folder links
// are what Windows users meet (junctions); links to files exist on POSIX systems only here: Wine
// shows a Unix link to a file as the file itself.
// Under Wine, which makes no junctions, a Unix link to a folder stands in for one: Wine shows it
// as a folder that is a reparse point.
bool make_link(const std::string& target, const fs::path& link, bool folder, std::string& reason) {
  fs::create_directories(link.parent_path());
#ifdef _WIN32
  if (folder && test_support::running_under_wine()) {
    return test_support::make_wine_folder_link(link.parent_path() / target, link, reason);
  }
#endif
  if (folder) {
    return test_support::make_folder_link(target, link, reason);
  }
#ifdef _WIN32
  reason = "links to files are not made here";
  return false;
#else
  fs::create_symlink(target, link);
  return true;
#endif
}

// A scratch folder whose links are removed as links before the folder goes: the C++ runtime of
// mingw-w64 sees a folder link as a folder and would go through it (and, under Wine, never end
// on the link it had emptied).
class LinkFolder {
 public:
  ~LinkFolder() { remove_tree_ignoring_errors(dir_.path()); }
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const fs::path& relative) const { return dir_ / relative; }

 private:
  TempDir dir_;
};

struct LinkSpec {
  std::string path;
  std::string target;
  bool folder = false;
};

class ReleaseLinks : public testing::Test {
 protected:
  // Both releases with the launch file and a library and a folder that links can lead to.
  void make_release(const fs::path& root, const std::string& launch,
                    const std::vector<LinkSpec>& links) {
    write_file(root / "Ostrelle.exe", launch);
    write_file(root / "lib/libfoo.so.1", "library 1");
    write_file(root / "lib/libfoo.so.2", "library 2");
    write_file(root / "data/v1/a.txt", "data 1");
    write_file(root / "data/v2/a.txt", "data 2");
    for (const LinkSpec& link : links) {
      std::string reason;
      if (!make_link(link.target, root / fs::path(link.path), link.folder, reason)) {
        skipped_ = reason;
      }
    }
  }

  std::string skipped_;
};

TEST_F(ReleaseLinks, ALinkTheSameInBothIsLeftOutAnyOtherIsRefused) {
  const LinkSpec file_link{"lib/libfoo.so", "libfoo.so.1", false};
  const LinkSpec folder_link{"data/current", "v1", true};
  struct Case {
    const char* name;
    std::vector<LinkSpec> old_links;
    std::vector<LinkSpec> new_links;
    const char* refusal;  // nullptr: the links are left out and the package applies
  };
  const Case cases[] = {
      {"link to a file, the same in both", {file_link}, {file_link}, nullptr},
      {"link to a folder, the same in both", {folder_link}, {folder_link}, nullptr},
      {"link to a file added",
       {},
       {file_link},
       "libfoo.so is a symbolic link in the new release only"},
      {"link to a folder added",
       {},
       {folder_link},
       "current is a symbolic link in the new release only"},
      {"link to a folder removed",
       {folder_link},
       {},
       "current is a symbolic link in the old release only"},
      {"link to a file changed",
       {file_link},
       {{"lib/libfoo.so", "libfoo.so.2", false}},
       "libfoo.so is a symbolic link that leads elsewhere in the new release (libfoo.so.1 in the "
       "old one, libfoo.so.2 in the new one)"},
      {"link to a folder changed",
       {folder_link},
       {{"data/current", "v2", true}},
       "current is a symbolic link that leads elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFolder dir;
    make_release(dir / "old", "1", c.old_links);
    make_release(dir / "new", "2", c.new_links);
    if (!skipped_.empty()) {
      std::cout << "not run here: " << c.name << ": " << skipped_ << "\n";
      skipped_.clear();
      continue;
    }
    // The walk lists each link without following it: nothing below a folder link is a file.
    const ReleaseTree tree = walk_release_tree(dir / "new", ExcludeList());
    for (const LinkSpec& link : c.new_links) {
      EXPECT_TRUE(tree.links.contains(link.path)) << link.path;
      EXPECT_FALSE(tree.files.contains(link.path)) << link.path;
      EXPECT_FALSE(tree.files.contains(link.path + "/a.txt")) << link.path;
    }
    // Where the system does not give a link's text (Wine), no link can be shown to be the same:
    // it is refused, saying so.
    const bool readable = c.new_links.empty() ||
                          link_text(dir / "new" / fs::path(c.new_links.front().path)).has_value();
    std::string refusal = c.refusal != nullptr ? c.refusal : "";
    if (!readable && (refusal.empty() || refusal.find("leads elsewhere") != std::string::npos)) {
      refusal = "is a symbolic link whose target cannot be read";
    }
    PackageOptions options;
    options.old_dir = dir / "old";
    options.new_dir = dir / "new";
    options.output = dir / "package.zip";
    options.base_version_code = 41;
    if (!refusal.empty()) {
      try {
        build_package(options);
        ADD_FAILURE() << "no refusal";
      } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(refusal), std::string::npos) << text;
        EXPECT_NE(text.find("leave it out with --exclude"), std::string::npos) << text;
      }
      EXPECT_FALSE(fs::exists(options.output));
      continue;
    }
    const PackageSummary summary = build_package(options);
    EXPECT_EQ(summary.links_unchanged, c.new_links.size());
    EXPECT_TRUE(summary.verified);
    EXPECT_EQ(summary.replaced, 1u);  // Ostrelle.exe, and nothing for the link
    // Applied to the old release, the link is still there, leading where it did.
    LinkFolder install;
    make_release(install.path(), "1", c.old_links);
    apply_update(options.output, install.path(), 41);
    EXPECT_EQ(read_file(install / "Ostrelle.exe"), "2");
    for (const LinkSpec& link : c.new_links) {
      EXPECT_EQ(link_text(install / fs::path(link.path)), link.target);
    }
  }
}

// Release folders whose files lie deeper than 260 characters, past the C++ runtime's reach on
// Windows: listed, packed, verified and applied.
TEST(DeepRelease, PathsPastTwoHundredAndSixtyCharactersArePackedAndApplied) {
  TempDir dir;
  std::string deep;
  for (int i = 0; i < 6; ++i) {
    deep += std::string(50, static_cast<char>('a' + i)) + "/";
  }
  const fs::path relative = path_from_utf8(deep + "深层 文件.txt");
  ASSERT_GT(fs::absolute(dir / "new" / relative).native().size(), 300u);
  write_file(dir / "old/Ostrelle.exe", "1");
  write_file(dir / "old" / relative, "old deep content");
  write_file(dir / "new/Ostrelle.exe", "2");
  write_file(dir / "new" / relative, "new deep content");
  PackageOptions options;
  options.old_dir = dir / "old";
  options.new_dir = dir / "new";
  options.output = dir / "package.zip";
  options.base_version_code = 41;
  const PackageSummary summary = build_package(options);
  EXPECT_TRUE(summary.verified);
  EXPECT_EQ(summary.replaced + summary.patched, 2u);
  // The verification applied it to a copy; the result is checked here once more by hand.
  const ReleaseTree tree = walk_release_tree(dir / "new", ExcludeList());
  EXPECT_TRUE(tree.files.contains(deep + "深层 文件.txt"));
  remove_tree_ignoring_errors(dir / "old");
  remove_tree_ignoring_errors(dir / "new");
}

}  // namespace
}  // namespace updater::make_delta
