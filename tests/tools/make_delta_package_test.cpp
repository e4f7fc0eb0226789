#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "package_builder.h"
#include "package_verify.h"
#include "test_data.h"
#include "test_support.h"
#include "transaction/transaction.h"
#include "tree_walk.h"

namespace updater::make_delta {
namespace {

namespace fs = std::filesystem;
using test_support::binary_like;
using test_support::random_bytes;
using test_support::read_file;
using test_support::sha256_hex;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;
using Files = std::map<std::string, std::string>;

void make_tree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [relative, content] : files) {
    write_file(root / fs::path(std::u8string(relative.begin(), relative.end())), content);
  }
}

// The tree as the updater leaves it, without its own folders.
Files installed_files(const fs::path& root) {
  Files files = snapshot_tree(root);
  std::erase_if(files, [](const auto& item) {
    return item.first.starts_with("assets/update_backup/") ||
           item.first.starts_with("assets/.update_work/");
  });
  return files;
}

Files applied(const fs::path& package, const Files& old_files, std::int64_t code) {
  TempDir install;
  make_tree(install.path(), old_files);
  apply_update(package, install.path(), code);
  return installed_files(install.path());
}

struct ZipMemberInfo {
  int flags = 0;
  int method = 0;
  std::vector<int> date;
  std::string data;
};

// Lists the archive with Python's zipfile, independently of the libarchive that wrote it.
std::map<std::string, ZipMemberInfo> zip_members(const fs::path& zip) {
  const char* script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([{"name": i.filename, "flags": i.flag_bits, "method": i.compress_type,
                       "date": list(i.date_time), "hex": z.read(i).hex()} for i in z.infolist()]))
)";
  const test_support::CommandResult result =
      test_support::run_command({"python3", "-c", script, zip.string()});
  if (result.exit_code != 0) {
    throw std::runtime_error("python3 could not read " + zip.string() + ": " + result.output);
  }
  std::map<std::string, ZipMemberInfo> members;
  for (const nlohmann::json& item : nlohmann::json::parse(result.output)) {
    ZipMemberInfo info;
    info.flags = item["flags"];
    info.method = item["method"];
    info.date = item["date"].get<std::vector<int>>();
    const std::string hex = item["hex"];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      info.data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    members.emplace(item["name"].get<std::string>(), std::move(info));
  }
  return members;
}

nlohmann::json manifest_of(const fs::path& zip) {
  return nlohmann::json::parse(zip_members(zip).at("manifest.json").data);
}

struct Releases {
  Files old_files;
  Files new_files;
};

Releases round_trip_releases() {
  const std::string library = binary_like(3 << 20, 5);
  std::string next_library = binary_like(3 << 20, 5, 0x40);
  next_library.insert(1 << 20, "code added in the middle of the library");
  const std::string moved = random_bytes(20000, 9);
  Releases releases;
  releases.old_files = {
      {"Ostrelle.exe", binary_like(200000, 1)},
      {"unchanged.txt", "the same in both releases\n"},
      {"changed.txt", std::string(100, 'a') + "version 1\n"},
      {"deleted.txt", "only in the old release"},
      {"renamed_old.dat", moved},
      {"nested/a/b/c.txt", "deep, old"},
      {"empty_in_both", ""},
      {"becomes_empty.txt", "content that goes away"},
      {"noise.bin", random_bytes(300, 2)},
      {"文档/说明.txt", "旧的说明"},
      {"lib/big.so", library},
  };
  releases.new_files = {
      {"Ostrelle.exe", binary_like(200000, 1, 16)},
      {"unchanged.txt", "the same in both releases\n"},
      {"changed.txt", std::string(100, 'a') + "version 2\n"},
      {"renamed_new.dat", moved},
      {"nested/a/b/c.txt", "deep, new"},
      {"nested/a/b/added.txt", "added next to it"},
      {"nested/new/folder/file.txt", "in a new folder"},
      {"empty_in_both", ""},
      {"becomes_empty.txt", ""},
      {"new_empty.txt", ""},
      {"noise.bin", random_bytes(300, 3)},
      {"文档/说明.txt", "新的说明"},
      {"文档/新增 文件.txt", "新文件"},
      {"lib/big.so", next_library},
  };
  return releases;
}

class PackageTest : public testing::Test {
 protected:
  PackageOptions options_for(const Releases& releases, const std::string& name = "package.zip") {
    make_tree(dir_ / "old", releases.old_files);
    make_tree(dir_ / "new", releases.new_files);
    PackageOptions options;
    options.old_dir = dir_ / "old";
    options.new_dir = dir_ / "new";
    options.output = dir_ / name;
    options.base_version_code = 41;
    return options;
  }

  BuildHooks collecting_hooks() {
    BuildHooks hooks;
    hooks.warning = [this](const std::string& text) { warnings_.push_back(text); };
    return hooks;
  }

  TempDir dir_;
  std::vector<std::string> warnings_;
};

TEST_F(PackageTest, RoundTripTurnsTheOldReleaseIntoTheNewOne) {
  const Releases releases = round_trip_releases();
  const PackageOptions options = options_for(releases);
  const PackageSummary summary = build_package(options, collecting_hooks());
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(summary.verified);
  EXPECT_EQ(summary.package_size, fs::file_size(options.output));

  EXPECT_TRUE(applied(options.output, releases.old_files, 41) == releases.new_files);

  const nlohmann::json manifest = manifest_of(options.output);
  EXPECT_EQ(manifest["format"], "varnel-delta-v1");
  EXPECT_EQ(manifest["baseVersionCode"], 41);
  EXPECT_FALSE(manifest.contains("launchPath"));  // the default launch file is in the release
  EXPECT_EQ(manifest["delete"], nlohmann::json({"deleted.txt", "renamed_old.dat"}));

  std::map<std::string, std::string> modes;
  std::vector<std::string> order;
  for (const nlohmann::json& entry : manifest["files"]) {
    const std::string path = entry["path"];
    order.push_back(path);
    modes[path] = entry["mode"];
    EXPECT_EQ(entry["sha256"], sha256_hex(releases.new_files.at(path))) << path;
    if (entry["mode"] == "bsdiff") {
      EXPECT_EQ(entry["baseSha256"], sha256_hex(releases.old_files.at(path))) << path;
      EXPECT_EQ(entry["payload"], "patches/" + path);
    } else {
      EXPECT_FALSE(entry.contains("baseSha256")) << path;
      EXPECT_EQ(entry["payload"], "files/" + path);
    }
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const std::map<std::string, std::string> expected_modes = {
      {"Ostrelle.exe", "bsdiff"},
      {"becomes_empty.txt", "replace"},
      {"changed.txt", "replace"},  // too small for a patch to pay
      {"lib/big.so", "bsdiff"},
      {"nested/a/b/added.txt", "replace"},
      {"nested/a/b/c.txt", "replace"},
      {"nested/new/folder/file.txt", "replace"},
      {"new_empty.txt", "replace"},
      {"noise.bin", "replace"},  // a patch of random bytes is larger than the file
      {"renamed_new.dat", "replace"},
      {"文档/说明.txt", "replace"},
      {"文档/新增 文件.txt", "replace"},
  };
  EXPECT_EQ(modes, expected_modes);
  EXPECT_EQ(summary.replaced, 10u);
  EXPECT_EQ(summary.patched, 2u);
  EXPECT_EQ(summary.deleted, 2u);
  EXPECT_EQ(summary.unchanged, 2u);
  EXPECT_EQ(summary.refused, 0u);
  EXPECT_LT(summary.patch_bytes, summary.patched_whole_bytes);
}

// A name whose letter case changes travels as the old spelling deleted and the new one
// installed; the updater takes that as one file renamed where names ignore letter case (Windows)
// and as two files elsewhere, and the new release results either way.
TEST_F(PackageTest, ANameWhoseLetterCaseChangesIsDeletedAndInstalledUnderItsNewSpelling) {
  Releases releases;
  releases.old_files = {{"Ostrelle.exe", "launcher"},
                        {"Readme.txt", "the same text"},
                        {"docs/Guide.txt", "guide, version 1"}};
  releases.new_files = {{"Ostrelle.exe", "launcher"},
                        {"README.txt", "the same text"},
                        {"docs/GUIDE.txt", "guide, version 2"}};
  const PackageOptions options = options_for(releases);
  const PackageSummary summary = build_package(options);
  EXPECT_TRUE(summary.verified);
  const nlohmann::json manifest = manifest_of(options.output);
  EXPECT_EQ(manifest["delete"], nlohmann::json({"Readme.txt", "docs/Guide.txt"}));
  std::vector<std::string> installed;
  for (const nlohmann::json& entry : manifest["files"]) {
    installed.push_back(entry["path"]);
  }
  EXPECT_EQ(installed, (std::vector<std::string>{"README.txt", "docs/GUIDE.txt"}));
  EXPECT_EQ(applied(options.output, releases.old_files, 41), releases.new_files);
}

TEST_F(PackageTest, ArchiveHasUtf8NamesDeflatedFilesStoredPatchesAndAPlainManifest) {
  const Releases releases = round_trip_releases();
  const PackageOptions options = options_for(releases);
  build_package(options);
  const std::map<std::string, ZipMemberInfo> members = zip_members(options.output);
  ASSERT_TRUE(members.contains("manifest.json"));
  ASSERT_TRUE(members.contains("files/文档/新增 文件.txt"));
  for (const auto& [name, info] : members) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name == "manifest.json" || name.starts_with("files/") ||
                name.starts_with("patches/"));
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      EXPECT_TRUE(info.flags & 0x800) << "UTF-8 flag missing";
    }
    EXPECT_EQ(info.method, name.starts_with("patches/") ? 0 : 8);
    EXPECT_EQ(info.date, members.at("manifest.json").date);  // one fixed time for every member
    if (name.starts_with("files/")) {
      EXPECT_TRUE(info.data == releases.new_files.at(name.substr(6)));
    }
    if (name.starts_with("patches/")) {
      EXPECT_EQ(info.data.substr(0, 8), "BSDIFF40");
    }
  }
  const std::string& manifest = members.at("manifest.json").data;
  ASSERT_GE(manifest.size(), 3u);
  EXPECT_NE(manifest.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(manifest.find("文档/说明.txt"), std::string::npos);  // raw UTF-8, not \u escapes
}

TEST_F(PackageTest, SameReleasesGiveTheSameBytes) {
  const Releases releases = round_trip_releases();
  PackageOptions options = options_for(releases, "first.zip");
  build_package(options);
  options.output = dir_ / "second.zip";
  options.verify = false;
  build_package(options);
  EXPECT_TRUE(read_file(dir_ / "first.zip") == read_file(dir_ / "second.zip"));
}

TEST_F(PackageTest, PathsTheUpdaterRefusesAreSkippedWithAWarning) {
  Releases releases;
  releases.old_files = {
      {"Ostrelle.exe", "old program"},
      {"assets/config.json", "the user's settings"},
      {"账号文件夹/a.txt", "the user's account"},
      {"logs/x.log", "old log"},
      {"assets/update_backup/1700000000/Ostrelle.exe", "a backup"},
      {"assets/gone.db", "runtime data only in the old release"},
  };
  releases.new_files = {
      {"Ostrelle.exe", "new program"},
      {"assets/config.json", "default settings"},
      {"账号文件夹/a.txt", "another account"},
      {"任务表格目录/list.xlsx", "a task table"},
      {"logs/x.log", "new log"},
      {"data/cache.DB", "a cache"},
      {"assets/update_backup/1700000000/Ostrelle.exe", "another backup"},
      {"assets/.update_work/varnel_update_1/manifest.json", "{}"},
      {"assets/update_cache/package.zip", "a cached package"},
      {"assets/update_error.txt", "an old failure"},
      {"odd\\name.txt", "a backslash in a name"},
      {"ordinary.txt", "ships"},
  };
  const PackageOptions options = options_for(releases);
  const PackageSummary summary = build_package(options, collecting_hooks());
  const std::set<std::string> refused = {
      "assets/config.json",
      "账号文件夹/a.txt",
      "任务表格目录/list.xlsx",
      "logs/x.log",
      "data/cache.DB",
      "assets/update_backup/1700000000/Ostrelle.exe",
      "assets/.update_work/varnel_update_1/manifest.json",
      "assets/update_cache/package.zip",
      "assets/update_error.txt",
      "odd\\name.txt",
      "assets/gone.db",
  };
  EXPECT_EQ(summary.refused, refused.size());
  EXPECT_EQ(warnings_.size(), refused.size());  // each path once, though in both releases
  for (const std::string& path : refused) {
    EXPECT_EQ(
        std::count_if(warnings_.begin(), warnings_.end(),
                      [&](const std::string& w) { return w.find(path) != std::string::npos; }),
        1)
        << path;
  }
  const nlohmann::json manifest = manifest_of(options.output);
  std::set<std::string> named;
  for (const nlohmann::json& entry : manifest["files"]) {
    named.insert(entry["path"].get<std::string>());
  }
  EXPECT_EQ(named, (std::set<std::string>{"Ostrelle.exe", "ordinary.txt"}));
  EXPECT_TRUE(manifest["delete"].empty());
  for (const auto& [name, info] : zip_members(options.output)) {
    EXPECT_TRUE(name == "manifest.json" || name == "files/Ostrelle.exe" ||
                name == "files/ordinary.txt")
        << name;
  }
  const Files after = applied(options.output, releases.old_files, 41);
  EXPECT_EQ(after.at("assets/config.json"), "the user's settings");
  EXPECT_EQ(after.at("Ostrelle.exe"), "new program");
}

TEST_F(PackageTest, ExcludedPathsAreLeftAloneAndTheLaunchPathIsNormalized) {
  Releases releases;
  releases.old_files = {{"bin/run.exe", "1"}, {"build/tmp.o", "old object"}, {"a.pdb", "1"}};
  releases.new_files = {{"bin/run.exe", "2"}, {"build/tmp2.o", "new object"}, {"x/b.pdb", "2"}};
  PackageOptions options = options_for(releases);
  options.excludes = {"build", "*.pdb"};
  options.launch_path = "bin\\run.exe";
  build_package(options, collecting_hooks());
  EXPECT_TRUE(warnings_.empty());
  const nlohmann::json manifest = manifest_of(options.output);
  EXPECT_EQ(manifest["launchPath"], "bin/run.exe");
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["path"], "bin/run.exe");
  EXPECT_TRUE(manifest["delete"].empty());
  const Files after = applied(options.output, releases.old_files, 41);
  EXPECT_EQ(after, (Files{{"bin/run.exe", "2"}, {"build/tmp.o", "old object"}, {"a.pdb", "1"}}));
}

TEST_F(PackageTest, ReleasesTheUpdaterCannotInstallFailWithoutLeavingAPackage) {
  struct Case {
    const char* name;
    Files old_files;
    Files new_files;
    std::optional<std::string> launch_path;
    const char* message_part;
  };
  const Case cases[] = {
      {"file becomes folder",
       {{"Ostrelle.exe", "1"}, {"plugins", "a file"}},
       {{"Ostrelle.exe", "1"}, {"plugins/a.dll", "x"}},
       std::nullopt,
       "plugins is a file in the old release and a folder in the new one"},
      {"folder becomes file",
       {{"Ostrelle.exe", "1"}, {"data/x.bin", "x"}},
       {{"Ostrelle.exe", "1"}, {"data", "now a file"}},
       std::nullopt,
       "data is a folder in the old release and a file in the new one"},
      {"no default launch file",
       {{"app.bin", "1"}},
       {{"app.bin", "2"}},
       std::nullopt,
       "the launch file Ostrelle.exe is not among the files of the new release"},
      {"launch file missing",
       {{"app.bin", "1"}},
       {{"app.bin", "2"}},
       "bin/app.bin",
       "the launch file bin/app.bin is not among"},
      {"launch path refused",
       {{"app.bin", "1"}},
       {{"app.bin", "2"}},
       "../app.bin",
       "更新清单包含不安全路径：../app.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_tree(dir / "old", c.old_files);
    make_tree(dir / "new", c.new_files);
    PackageOptions options;
    options.old_dir = dir / "old";
    options.new_dir = dir / "new";
    options.output = dir / "out.zip";
    options.launch_path = c.launch_path;
    try {
      build_package(options);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    EXPECT_FALSE(fs::exists(dir / "out.zip.partial"));
  }
}

TEST_F(PackageTest, LinksAndMisplacedOutputAreRefused) {
  const Releases releases{{{"Ostrelle.exe", "1"}}, {{"Ostrelle.exe", "2"}, {"target.txt", "t"}}};
  PackageOptions options = options_for(releases);
  fs::create_symlink("target.txt", dir_ / "new" / "link.txt");
  try {
    build_package(options);
    ADD_FAILURE() << "a symbolic link was packed";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("link.txt is a symbolic link"), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(options.output));

  // Excluding the link lets the build go on.
  options.excludes = {"link.txt"};
  EXPECT_NO_THROW(build_package(options));

  options.output = dir_ / "new" / "inside.zip";
  EXPECT_THROW(build_package(options), std::runtime_error);
  EXPECT_FALSE(fs::exists(options.output));
  // A link at the output's name in the release, the same in both releases (so left out of the
  // package), leading out: the package would take the link's place in the release.
  options.output = dir_ / "new" / "out-link.zip";
  fs::create_symlink(dir_ / "elsewhere.zip", options.output);
  fs::create_symlink(dir_ / "elsewhere.zip", dir_ / "old" / "out-link.zip");
  EXPECT_THROW(build_package(options), std::runtime_error);
  EXPECT_TRUE(fs::is_symlink(options.output));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.zip"));
  fs::remove(options.output);
  fs::remove(dir_ / "old" / "out-link.zip");
  options.output = dir_ / "out.zip";
  options.old_dir = dir_ / "no such folder";
  EXPECT_THROW(build_package(options), fs::filesystem_error);
}

TEST_F(PackageTest, VerificationFindsEveryKindOfDifference) {
  const Releases releases{{{"Ostrelle.exe", "1"}, {"a.txt", "a"}},
                          {{"Ostrelle.exe", "2"}, {"b.txt", "b"}}};
  PackageOptions options = options_for(releases);
  options.verify = false;
  const PackageSummary summary = build_package(options);
  EXPECT_FALSE(summary.verified);
  struct Case {
    const char* name;
    Files expected;
    std::int64_t code;
    const char* message_part;  // nullptr: the package matches
  };
  const Case cases[] = {
      {"matches", releases.new_files, 41, nullptr},
      {"content differs",
       {{"Ostrelle.exe", "3"}, {"b.txt", "b"}},
       41,
       "Ostrelle.exe differs from the new release"},
      {"file missing",
       {{"Ostrelle.exe", "2"}, {"b.txt", "b"}, {"c.txt", "c"}},
       41,
       "c.txt is missing"},
      {"file left over", {{"Ostrelle.exe", "2"}}, 41, "b.txt is still there"},
      {"base version refused", releases.new_files, 42, "差分包基础版本与当前软件不一致。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir expected;
    make_tree(expected.path(), c.expected);
    const ReleaseTree tree = walk_release_tree(expected.path(), ExcludeList());
    if (c.message_part == nullptr) {
      EXPECT_NO_THROW(verify_package(options.output, options.old_dir, tree, c.code, {}));
      continue;
    }
    try {
      verify_package(options.output, options.old_dir, tree, c.code, {});
      ADD_FAILURE() << "no difference found";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace updater::make_delta
