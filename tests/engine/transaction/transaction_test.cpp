#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/layout.h"
#include "base/update_error.h"
#include "bsdiff_fixture.h"
#include "entry_tree.h"
#include "folder_link_or_skip.h"
#include "process/process_control.h"
#include "test_support.h"
#include "transaction/transaction.h"
#include "transaction/update_space.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::sha256_hex;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::tree_of;
using test_support::WorkingFolder;
using test_support::write_file;

using Reports = std::vector<std::pair<int, std::string>>;
using Tree = std::map<std::string, std::string>;

const std::string SEPARATOR(1, fs::path::preferred_separator);
const std::string WORK_ROOT_OUTSIDE =
    "更新工作目录位于安装目录之外：assets" + SEPARATOR + ".update_work";
const std::string BACKUP_ROOT_OUTSIDE =
    "更新备份目录位于安装目录之外：assets" + SEPARATOR + "update_backup";

// The installed files as the user sees them (test_support::snapshot_installed).
Tree installed_files(const fs::path& install) {
  return test_support::snapshot_installed(install);
}

// Makes a BSDIFF40 patch with Debian's bsdiff, which the applier must understand byte for byte.
// bsdiff is a Linux program, which a Windows test program cannot run (under Wine it starts but
// gives no usable process handle); there the test support writes the patch.
std::string make_patch(const TempDir& scratch, const std::string& old_content,
                       const std::string& new_content) {
#ifdef _WIN32
  static_cast<void>(scratch);
  return test_support::make_bsdiff_patch(old_content, new_content);
#endif
  const fs::path old_file = scratch / "patch-old";
  const fs::path new_file = scratch / "patch-new";
  const fs::path patch_file = scratch / "patch.bsdiff";
  write_file(old_file, old_content);
  write_file(new_file, new_content);
  const auto result = test_support::run_command(
      {"bsdiff", old_file.string(), new_file.string(), patch_file.string()});
  if (result.exit_code != 0) {
    throw std::runtime_error("bsdiff failed: " + result.output);
  }
  return read_file(patch_file);
}

std::string binary_content(int seed, std::size_t size) {
  std::string content(size, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (char& byte : content) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return content;
}

class ApplyUpdate : public ::testing::Test {
 protected:
  TempDir root;
  fs::path install = root / "app";
  fs::path package = root / "update.zip";
  Reports reports;

  ProgressCallback recorder() {
    return
        [this](int percent, const std::string& message) { reports.emplace_back(percent, message); };
  }

  void install_file(const std::string& relative, const std::string& content) {
    write_file(install / relative, content);
  }

  // The launch file and "a.txt", with a package that replaces "a.txt" by "new a".
  void install_one_replaceable_file() {
    install_file("Ostrelle.exe", "launcher");
    install_file("a.txt", "old a");
    make_package(manifest_with(json::array({{{"path", "a.txt"}, {"sha256", sha256_hex("new a")}}})),
                 {{"files/a.txt", "new a"}});
  }

  void make_package(const json& manifest, const std::map<std::string, std::string>& payloads = {}) {
    test_support::make_package(package, manifest.dump(), payloads);
  }

  json manifest_with(json files, json deletions = json::array()) {
    return json{{"format", "varnel-delta-v1"},
                {"baseVersionCode", 7},
                {"files", std::move(files)},
                {"delete", std::move(deletions)}};
  }

  fs::path apply() { return apply_update(package, install, 7, recorder()); }

  // Runs an update that must fail, and returns its message.
  std::string failure_message() {
    try {
      apply();
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "the update did not fail";
    return {};
  }

  void expect_no_work_folder_left() {
    EXPECT_FALSE(fs::exists(install / "assets/.update_work")) << "work root not removed";
  }
};

TEST_F(ApplyUpdate, ReplacesPatchesCreatesAndDeletesInOneRun) {
  const std::string old_library = binary_content(1, 200000);
  std::string new_library = old_library;
  new_library.replace(1000, 50, std::string(50, 'x'));
  new_library.insert(90000, "inserted bytes");
  install_file("Ostrelle.exe", "launcher");
  install_file("readme.txt", "old readme");
  install_file("bin/core.dll", old_library);
  install_file("old/obsolete.txt", "going away");
  install_file("assets/config.json", "{\"user\": true}");
  const Tree before = installed_files(install);

  make_package(manifest_with(json::array({
                                 {{"path", "readme.txt"}, {"sha256", sha256_hex("new readme")}},
                                 {{"path", "bin\\core.dll"},
                                  {"mode", "bsdiff"},
                                  {"payload", "patches/core.dll.bsdiff"},
                                  {"baseSha256", test_support::sha256_hex(old_library)},
                                  {"sha256", sha256_hex(new_library)}},
                                 {{"path", "plugins/extra/new.txt"},
                                  {"sha256",
                                   [] {
                                     std::string digest = sha256_hex("brand new");
                                     for (char& c : digest)
                                       c = static_cast<char>(std::toupper(c));
                                     return digest;
                                   }()}},
                             }),
                             json::array({"old/obsolete.txt"})),
               {{"files/readme.txt", "new readme"},
                {"patches/core.dll.bsdiff", make_patch(root, old_library, new_library)},
                {"files/plugins/extra/new.txt", "brand new"}});

  const fs::path launch = apply();

  EXPECT_EQ(launch, fs::canonical(install) / "Ostrelle.exe");
  Tree expected = before;
  expected["readme.txt"] = "new readme";
  expected["bin/core.dll"] = new_library;
  expected["plugins/extra/new.txt"] = "brand new";
  expected.erase("old/obsolete.txt");
  EXPECT_EQ(installed_files(install), expected);

  const std::string separator(1, fs::path::preferred_separator);
  const Reports expected_reports = {
      {12, "正在读取差分更新包…"},
      {20, "正在校验更新清单…"},
      {40, "正在生成更新文件：readme.txt"},
      {55, "正在生成更新文件：bin" + separator + "core.dll"},
      {70, "正在生成更新文件：plugins" + separator + "extra" + separator + "new.txt"},
      {78, "正在备份并替换：readme.txt"},
      {84, "正在备份并替换：bin" + separator + "core.dll"},
      {90, "正在备份并替换：plugins" + separator + "extra" + separator + "new.txt"},
      {96, "更新文件校验完成…"},
  };
  EXPECT_EQ(reports, expected_reports);

  // The backups of the replaced and deleted files stay for the clean-up after success.
  const fs::path backup_root = install / "assets/update_backup";
  ASSERT_TRUE(fs::is_directory(backup_root));
  const fs::path backup = fs::directory_iterator(backup_root)->path();
  EXPECT_EQ(snapshot_tree(backup), (Tree{{"readme.txt", "old readme"},
                                         {"bin/core.dll", old_library},
                                         {"old/obsolete.txt", "going away"}}));
  expect_no_work_folder_left();
}

TEST_F(ApplyUpdate, StagingAndReplacementPercentagesFollowTheEntryCount) {
  const std::map<int, std::vector<int>> cases = {
      {1, {70, 90}},
      {3, {40, 55, 70, 78, 84, 90}},
      {7, {31, 37, 44, 50, 57, 63, 70, 74, 77, 79, 82, 84, 87, 90}},
  };
  for (const auto& [count, percents] : cases) {
    reports.clear();
    json files = json::array();
    std::map<std::string, std::string> payloads;
    for (int i = 0; i < count; ++i) {
      // Appended, not "f" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) about that operator+.
      std::string name = "f";
      name += std::to_string(i);
      name += ".txt";
      files.push_back({{"path", name}, {"sha256", sha256_hex(name)}});
      payloads["files/" + name] = name;
    }
    install_file("Ostrelle.exe", "launcher");
    make_package(manifest_with(files), payloads);
    apply();
    std::vector<int> seen;
    for (const auto& [percent, message] : reports) {
      seen.push_back(percent);
    }
    std::vector<int> expected = {12, 20};
    expected.insert(expected.end(), percents.begin(), percents.end());
    expected.push_back(96);
    EXPECT_EQ(seen, expected) << count << " entries";
    EXPECT_EQ(reports.size(), 2u * count + 3u);
  }
}

TEST_F(ApplyUpdate, EmptyManifestReportsThreeTimesAndLeavesAnEmptyBackupFolder) {
  install_file("Ostrelle.exe", "launcher");
  for (const json& empty : {json(nullptr), json::array(), json::object(), json("")}) {
    reports.clear();
    make_package(manifest_with(empty, empty));
    apply();
    EXPECT_EQ(reports, (Reports{{12, "正在读取差分更新包…"},
                                {20, "正在校验更新清单…"},
                                {96, "更新文件校验完成…"}}));
  }
  const fs::path backup_root = install / "assets/update_backup";
  ASSERT_TRUE(fs::is_directory(backup_root));
  for (const auto& backup : fs::directory_iterator(backup_root)) {
    EXPECT_TRUE(fs::is_empty(backup.path()));
  }
}

// Failures before any installed file changes: the message, and an untouched installation
// without a backup folder.
TEST_F(ApplyUpdate, RefusesEntriesBeforeTouchingAnything) {
  const std::string base = "base content";
  const std::string patched = "patched content";
  struct Case {
    std::string name;
    json manifest;
    std::string message;
  };
  const auto entry = [](json fields) { return json::array({std::move(fields)}); };
  const std::string patch = make_patch(root, base, patched);
  const std::vector<Case> cases = {
      {"missing digest", manifest_with(entry({{"path", "a.txt"}})), "更新后文件校验失败：a.txt"},
      {"wrong digest", manifest_with(entry({{"path", "a.txt"}, {"sha256", sha256_hex("x")}})),
       "更新后文件校验失败：a.txt"},
      {"digest with a blank",
       manifest_with(entry({{"path", "a.txt"}, {"sha256", sha256_hex("new a") + " "}})),
       "更新后文件校验失败：a.txt"},
      {"missing base",
       manifest_with(entry({{"path", "lib/b.bin"},
                            {"mode", "bsdiff"},
                            {"basePath", "lib//missing.bin"},
                            {"payload", "p.bsdiff"},
                            {"sha256", sha256_hex(patched)}})),
       "缺少二进制差分基础文件：lib" + std::string(1, fs::path::preferred_separator) +
           "missing.bin"},
      {"base digest mismatch",
       manifest_with(entry({{"path", "base.bin"},
                            {"mode", "bsdiff"},
                            {"baseSha256", sha256_hex("other")},
                            {"payload", "p.bsdiff"},
                            {"sha256", sha256_hex(patched)}})),
       "基础文件校验失败：base.bin"},
      {"patched file digest mismatch",
       manifest_with(entry({{"path", "base.bin"},
                            {"mode", "bsdiff"},
                            {"baseSha256", sha256_hex(base)},
                            {"payload", "p.bsdiff"},
                            {"sha256", sha256_hex("other")}})),
       "更新后文件校验失败：base.bin"},
      {"broken patch of the right base",
       manifest_with(entry({{"path", "base.bin"},
                            {"mode", "bsdiff"},
                            {"baseSha256", sha256_hex(base)},
                            {"payload", "files/a.txt"},
                            {"sha256", sha256_hex(patched)}})),
       "主程序二进制差分格式错误。"},
      {"broken patch of a wrong base",
       manifest_with(entry({{"path", "base.bin"},
                            {"mode", "bsdiff"},
                            {"baseSha256", sha256_hex("other")},
                            {"payload", "files/a.txt"},
                            {"sha256", sha256_hex(patched)}})),
       "基础文件校验失败：base.bin"},
      {"bsdiff without payload",
       manifest_with(
           entry({{"path", "base.bin"}, {"mode", "bsdiff"}, {"sha256", sha256_hex(patched)}})),
       "更新清单包含不安全路径："},
      {"capitalised mode", manifest_with(entry({{"path", "a.txt"}, {"mode", "Replace"}})),
       "不支持的差分操作：Replace"},
      {"payload named as runtime data",
       manifest_with(entry({{"path", "a.txt"}, {"payload", "payloads/app.log"}})),
       "更新清单试图覆盖运行数据：payloads/app.log"},
      {"wrong format", json{{"format", "varnel-delta-v2"}, {"baseVersionCode", 7}},
       "不是受支持的Varnel差分包。"},
      {"other base version", json{{"format", "varnel-delta-v1"}, {"baseVersionCode", 8}},
       "差分包基础版本与当前软件不一致。"},
      {"file named twice",
       manifest_with(json::array({{{"path", "a.txt"}, {"sha256", sha256_hex("new a")}},
                                  {{"path", "./a.txt"}, {"sha256", sha256_hex("new a")}}})),
       "更新清单重复列出同一文件：a.txt"},
      {"file replaced and deleted",
       manifest_with(entry({{"path", "a.txt"}, {"sha256", sha256_hex("new a")}}),
                     json::array({"..\\unsafe", "/a.txt"})),
       "更新清单重复列出同一文件：a.txt"},
  };
  install_file("Ostrelle.exe", "launcher");
  install_file("a.txt", "old a");
  install_file("base.bin", base);
  const Tree before = installed_files(install);
  for (const Case& c : cases) {
    make_package(c.manifest,
                 {{"files/a.txt", "new a"}, {"payloads/app.log", "new a"}, {"p.bsdiff", patch}});
    EXPECT_EQ(failure_message(), c.message) << c.name;
    EXPECT_EQ(installed_files(install), before) << c.name;
    EXPECT_FALSE(fs::exists(install / "assets/update_backup")) << c.name;
    expect_no_work_folder_left();
  }
}

TEST_F(ApplyUpdate, ARefusedSecondEntryStopsBeforeItsReport) {
  install_file("Ostrelle.exe", "launcher");
  make_package(manifest_with(json::array({{{"path", "a.txt"}, {"sha256", sha256_hex("a")}},
                                          {{"path", "../b.txt"}, {"sha256", sha256_hex("b")}},
                                          {{"path", "c.txt"}, {"sha256", sha256_hex("c")}}})),
               {{"files/a.txt", "a"}, {"files/c.txt", "c"}});
  EXPECT_EQ(failure_message(), "更新清单包含不安全路径：../b.txt");
  EXPECT_EQ(reports, (Reports{{12, "正在读取差分更新包…"},
                              {20, "正在校验更新清单…"},
                              {40, "正在生成更新文件：a.txt"}}));
}

// Entries are staged ahead on both cores, so a later entry may fail before an earlier one has
// finished: the earlier entry's failure is still the one reported, with its own kind, and the
// reports stop after its own. Entry 2 is made slow (a large file to copy and digest) so that
// entry 3 fails first whenever they run side by side.
TEST_F(ApplyUpdate, TheFirstFailingEntryIsReportedWhenALaterOneFailsFirst) {
  struct Case {
    const char* name;
    json third;  // entry 3, which fails at once
  };
  const std::vector<Case> cases = {
      {"unsupported mode", {{"path", "c.txt"}, {"mode", "Replace"}}},
      {"missing payload", {{"path", "c.txt"}, {"payload", "files/none.txt"}}},
      {"wrong digest", {{"path", "c.txt"}, {"sha256", sha256_hex("not c")}}},
      {"refused path", {{"path", "data/c.db"}, {"sha256", sha256_hex("c")}}},
  };
  const std::string large(4 << 20, 'x');
  struct Second {
    const char* name;
    json entry;
    std::string message;
  };
  const std::vector<Second> seconds = {
      {"digest",
       {{"path", "big.bin"}, {"sha256", sha256_hex("other")}},
       "更新后文件校验失败：big.bin"},
      {"base digest",
       {{"path", "big.bin"},
        {"mode", "bsdiff"},
        {"payload", "patches/big.bsdiff"},
        {"baseSha256", sha256_hex("other")},
        {"sha256", sha256_hex("other")}},
       "基础文件校验失败：big.bin"},
  };
  for (const Second& second : seconds) {
    for (const Case& c : cases) {
      const std::string name = std::string(second.name) + " / " + c.name;
      reports.clear();
      install_file("Ostrelle.exe", "launcher");
      install_file("big.bin", large);
      install_file("c.txt", "old c");
      const Tree before = installed_files(install);
      make_package(manifest_with(json::array(
                       {{{"path", "a.txt"}, {"sha256", sha256_hex("a")}}, second.entry, c.third})),
                   {{"files/a.txt", "a"},
                    {"files/big.bin", large},
                    {"patches/big.bsdiff", "not read"},
                    {"files/c.txt", "c"}});
      EXPECT_EQ(failure_message(), second.message) << name;
      EXPECT_EQ(reports, (Reports{{12, "正在读取差分更新包…"},
                                  {20, "正在校验更新清单…"},
                                  {40, "正在生成更新文件：a.txt"},
                                  {55, "正在生成更新文件：big.bin"}}))
          << name;
      EXPECT_EQ(installed_files(install), before) << name;
      EXPECT_FALSE(fs::exists(install / "assets/update_backup")) << name;
      expect_no_work_folder_left();
    }
  }
}

// A worker's platform error reaches the caller as it was thrown: same kind, same text.
TEST_F(ApplyUpdate, AStagingJobsPlatformErrorPassesOnUnchanged) {
  install_file("Ostrelle.exe", "launcher");
  make_package(manifest_with(json::array(
                   {{{"path", "a.txt"}, {"sha256", sha256_hex("a")}},
                    {{"path", "b.txt"}, {"payload", "files/none.txt"}, {"sha256", sha256_hex("b")}},
                    {{"path", "c.txt"}, {"mode", "Replace"}}})),
               {{"files/a.txt", "a"}});
  try {
    apply();
    ADD_FAILURE() << "the update did not fail";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("none.txt"), std::string::npos) << error.what();
  }
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.back(), (std::pair<int, std::string>{55, "正在生成更新文件：b.txt"}));
}

TEST_F(ApplyUpdate, AManifestWithAByteOrderMarkFailsWithAPlatformError) {
  install_file("Ostrelle.exe", "launcher");
  test_support::make_package(package, "\xEF\xBB\xBF" + manifest_with(json::array()).dump(), {});
  try {
    apply();
    FAIL() << "accepted a manifest with a byte-order mark";
  } catch (const UpdateApplyError& error) {
    FAIL() << "expected a platform error, got " << error.what();
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("manifest.json"), std::string::npos) << error.what();
  }
}

// Failures after installed files have changed: everything touched is put back.
TEST_F(ApplyUpdate, LaterFailuresRestoreEveryTouchedFile) {
  struct Case {
    std::string name;
    json deletions;
    json launch_path;
    std::string extra_entry_path;  // a third file entry, when not empty
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused delete path", json::array({"old.txt", "C:/x.dll"}), nullptr, "",
       "更新清单包含不安全路径：C:/x.dll"},
      {"refused launch path", json::array({"old.txt"}), "data/app.db", "",
       "更新清单试图覆盖运行数据：data/app.db"},
      {"missing launch file", json::array({"old.txt", "no/such/file", "bin"}), "gone.exe", "",
       "更新完成后未找到主程序。"},
  };
  for (const Case& c : cases) {
    fs::remove_all(install);
    install_file("Ostrelle.exe", "launcher");
    install_file("a.txt", "old a");
    install_file("old.txt", "old file");
    install_file("bin/tool", "tool");
    const Tree before = installed_files(install);
    json manifest =
        manifest_with(json::array({{{"path", "a.txt"}, {"sha256", sha256_hex("new a")}},
                                   {{"path", "deep/new/b.txt"}, {"sha256", sha256_hex("new b")}}}),
                      c.deletions);
    if (!c.launch_path.is_null()) {
      manifest["launchPath"] = c.launch_path;
    }
    make_package(manifest, {{"files/a.txt", "new a"}, {"files/deep/new/b.txt", "new b"}});

    EXPECT_EQ(failure_message(), c.message) << c.name;
    EXPECT_EQ(installed_files(install), before) << c.name;
    // The folders made for the new file and the backups stay.
    EXPECT_TRUE(fs::is_directory(install / "deep/new")) << c.name;
    EXPECT_TRUE(fs::is_directory(install / "assets/update_backup")) << c.name;
    expect_no_work_folder_left();
  }
}

TEST_F(ApplyUpdate, AReplacementThatFailsUndoesTheEarlierOnes) {
  install_file("Ostrelle.exe", "launcher");
  install_file("a.txt", "old a");
  install_file("blocker", "a file where the third entry needs a folder");
  const Tree before = installed_files(install);
  make_package(
      manifest_with(json::array({{{"path", "a.txt"}, {"sha256", sha256_hex("new a")}},
                                 {{"path", "b.txt"}, {"sha256", sha256_hex("new b")}},
                                 {{"path", "blocker/c.txt"}, {"sha256", sha256_hex("c")}}})),
      {{"files/a.txt", "new a"}, {"files/b.txt", "new b"}, {"files/blocker/c.txt", "c"}});
  // Staging mirrors the path inside the work folder, where nothing blocks it; only the replacement
  // of the third entry fails, after the first two have been replaced.
  const std::string message = failure_message();
  EXPECT_NE(message.find("blocker"), std::string::npos) << message;
  EXPECT_EQ(installed_files(install), before);
  ASSERT_EQ(reports.size(), 8u) << "all three staged, three replacement reports";
  EXPECT_EQ(reports.back().first, 90);
}

TEST_F(ApplyUpdate, DeletingAMissingPathOrAFolderChangesNothing) {
  install_file("Ostrelle.exe", "launcher");
  install_file("plugins/keep.txt", "kept");
  make_package(manifest_with(json::array(), json::array({"plugins", "never/was.txt"})));
  apply();
  EXPECT_EQ(read_file(install / "plugins/keep.txt"), "kept");
}

TEST_F(ApplyUpdate, LeftoversOfAnotherRunStayInTheWorkRoot) {
  install_file("Ostrelle.exe", "launcher");
  install_file("assets/.update_work/varnel_update_killed/partial.bin", "left behind");
  make_package(manifest_with(json::array()));
  apply();
  EXPECT_EQ(snapshot_tree(install / "assets/.update_work"),
            (Tree{{"varnel_update_killed/partial.bin", "left behind"}}));
}

TEST_F(ApplyUpdate, AMissingInstallDirectoryIsCreated) {
  make_package(manifest_with(json::array()));
  EXPECT_EQ(failure_message(), "更新完成后未找到主程序。");
  EXPECT_TRUE(fs::is_directory(install / "assets"));
  expect_no_work_folder_left();
}

TEST_F(ApplyUpdate, AnEmptyInstallDirectoryIsTheCurrentFolder) {
  install_file("Ostrelle.exe", "launcher");
  install_file("a.txt", "old a");
  make_package(manifest_with(json::array({{{"path", "a.txt"}, {"sha256", sha256_hex("new a")}}})),
               {{"files/a.txt", "new a"}});
  WorkingFolder inside(install);
  EXPECT_EQ(apply_update(package, "", 7), install / "Ostrelle.exe");
  EXPECT_EQ(read_file(install / "a.txt"), "new a");
}

#ifndef _WIN32
// A link to an install directory that does not exist yet leads to where it is created.
TEST_F(ApplyUpdate, AnInstallDirectoryGivenAsALinkThatLeadsNowhereIsCreatedWhereItLeads) {
  fs::create_symlink("app", root / "app link");
  make_package(manifest_with(json::array()));
  try {
    apply_update(package, root / "app link", 7);
    ADD_FAILURE() << "succeeded without a launch file";
  } catch (const UpdateApplyError& error) {
    EXPECT_STREQ(error.what(), "更新完成后未找到主程序。");
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(install / "assets")));
  EXPECT_TRUE(fs::is_symlink(root / "app link"));
}
#endif

TEST_F(ApplyUpdate, AnInstallDirectoryThatCannotBeUsedFailsBeforeAnyReport) {
  write_file(install, "not a folder");
  make_package(manifest_with(json::array()));
  EXPECT_THROW(apply(), fs::filesystem_error);
  EXPECT_TRUE(reports.empty());
}

// The work and backup folders are reached by name below the install directory, so a link on the
// way (at `assets`, or at the folder itself) would carry everything the update writes there to
// wherever it leads. Such a run is refused before anything is created, there or here.
TEST_F(ApplyUpdate, RefusesWorkOrBackupFoldersThatALinkLeadsOutOfTheInstallDirectory) {
  struct Case {
    std::string link;
    std::string leads_to;  // below root, beside the install directory
    std::string message;
  };
  const std::vector<Case> cases = {
      {"assets", "outside", WORK_ROOT_OUTSIDE},
      {"assets", "outside/not yet there", WORK_ROOT_OUTSIDE},
      {"assets/.update_work", "outside", WORK_ROOT_OUTSIDE},
      {"assets/update_backup", "outside", BACKUP_ROOT_OUTSIDE},
  };
  const fs::path outside = root / "outside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.leads_to);
    fs::remove_all(install);
    fs::remove_all(outside);
    write_file(outside / "theirs.txt", "not the updater's");
    install_one_replaceable_file();
    fs::create_directories((install / c.link).parent_path());
    MAKE_FOLDER_LINK(root / c.leads_to, install / c.link);
    const Tree installed = tree_of(install);
    reports.clear();

    EXPECT_EQ(failure_message(), c.message);
    EXPECT_TRUE(reports.empty()) << "refused before the package was read";
    EXPECT_EQ(tree_of(install), installed);
    EXPECT_EQ(tree_of(outside), (Tree{{"theirs.txt", "not the updater's"}}));
  }
}

// A link that stays inside the install directory is followed as before, and stays in place.
TEST_F(ApplyUpdate, WorkAndBackupFoldersBehindLinksThatStayInsideAreUsed) {
  struct Case {
    std::string link;
    std::string leads_to;  // below the install directory
    std::string backup_root;
  };
  const std::vector<Case> cases = {
      {"assets", "data", "data/update_backup"},
      {"assets/.update_work", "work elsewhere", "assets/update_backup"},
      {"assets/update_backup", "backups elsewhere", "backups elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.leads_to);
    fs::remove_all(install);
    install_one_replaceable_file();
    fs::create_directories(install / c.leads_to);
    fs::create_directories((install / c.link).parent_path());
    MAKE_FOLDER_LINK(install / c.leads_to, install / c.link);

    apply();
    EXPECT_EQ(read_file(install / "a.txt"), "new a");
    EXPECT_TRUE(tree_of(install).at(c.link).starts_with("->"));
    const fs::path backup_root = install / c.backup_root;
    ASSERT_TRUE(fs::is_directory(backup_root));
    EXPECT_EQ(snapshot_tree(fs::directory_iterator(backup_root)->path()),
              (Tree{{"a.txt", "old a"}}));
    // Only the run's own work folder goes; the folder that a link there leads to stays.
    const fs::path work_root = install / "assets/.update_work";
    EXPECT_TRUE(!fs::exists(work_root) || fs::is_empty(work_root));
  }
}

// The run's backup folder is named by the second the run starts. Whatever already has that name
// (the backups of an earlier run of the same second, a file, or a link made ahead of time for the
// coming seconds, leading out of the installation or to nothing) is never used: the run makes a
// folder of its own under a name that nothing had, and the journal names that folder. Nothing
// lands behind a link, and what was there stays as it was.
TEST_F(ApplyUpdate, TheRunsBackupFolderIsFreshWhateverAlreadyHasItsName) {
  enum class Planted { link_out, link_to_nothing, file, earlier_backups };
  // The links last: where no folder link can be made, the test skips at the first of them.
  const std::vector<std::pair<std::string, Planted>> cases = {
      {"files", Planted::file},
      {"an earlier run's backups", Planted::earlier_backups},
      {"links out of the installation", Planted::link_out},
      {"links that lead nowhere", Planted::link_to_nothing},
  };
  const fs::path outside = root / "outside";
  const fs::path backup_root = install / "assets/update_backup";
  for (const auto& [name, planted] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(install);
    fs::remove_all(outside);
    fs::create_directories(outside);
    install_one_replaceable_file();
    fs::create_directories(backup_root);
    // From a second before now to well past the end of the run.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (auto second = now - 1; second <= now + 30; ++second) {
      const std::string taken = std::to_string(second);
      switch (planted) {
        case Planted::link_out:
          fs::create_directories(outside / taken);
          MAKE_FOLDER_LINK(outside / taken, backup_root / taken);
          break;
        case Planted::link_to_nothing:
          MAKE_FOLDER_LINK(outside / "missing" / taken, backup_root / taken);
          break;
        case Planted::file:
          write_file(backup_root / taken, "not a folder");
          break;
        case Planted::earlier_backups:
          write_file(backup_root / taken / "a.txt", "an earlier run's backup");
          break;
      }
    }
    const Tree planted_entries = tree_of(backup_root);
    const Tree outside_before = tree_of(outside);

    std::string journal_backup_dir;
    EXPECT_NO_THROW(apply_update(package, install, 7, [&](int, const std::string& text) {
      if (journal_backup_dir.empty() && text.starts_with("正在备份并替换")) {
        journal_backup_dir =
            json::parse(read_file(install / "assets/update_journal.json")).at("backupDir");
      }
    }));

    EXPECT_EQ(read_file(install / "a.txt"), "new a");
    EXPECT_EQ(tree_of(outside), outside_before);
    Tree fresh = tree_of(backup_root);
    for (const auto& [path, entry] : planted_entries) {
      EXPECT_EQ(fresh[path], entry) << path;
      fresh.erase(path);
    }
    if (fresh.empty()) {
      ADD_FAILURE() << "no backup folder of its own";
      continue;
    }
    const std::string folder = fresh.begin()->first;
    EXPECT_EQ(fresh, (Tree{{folder, "<folder>"}, {folder + "/a.txt", "old a"}}));
    EXPECT_EQ(journal_backup_dir, "assets/update_backup/" + folder);
  }
}

// The backup root is checked again when the backup folder is made: a link that takes its place
// while the package is staged is refused as well, before any installed file changes.
TEST_F(ApplyUpdate, ABackupRootThatALinkTakesOverDuringStagingIsRefused) {
  const fs::path outside = root / "outside";
  write_file(outside / "theirs.txt", "not the updater's");
  install_one_replaceable_file();
  fs::create_directories(install / "assets");
  MAKE_FOLDER_LINK(outside, install / "assets/waiting link");
  Tree expected = tree_of(install);
  expected["assets/update_backup"] = expected.at("assets/waiting link");
  expected.erase("assets/waiting link");

  bool swapped = false;
  std::string message;
  try {
    apply_update(package, install, 7, [&](int, const std::string& text) {
      if (!swapped && text.starts_with("正在生成更新文件")) {
        fs::rename(install / "assets/waiting link", install / "assets/update_backup");
        swapped = true;
      }
    });
  } catch (const UpdateApplyError& error) {
    message = error.what();
  }
  ASSERT_TRUE(swapped);
  EXPECT_EQ(message, BACKUP_ROOT_OUTSIDE);
  EXPECT_EQ(tree_of(install), expected);
  EXPECT_EQ(tree_of(outside), (Tree{{"theirs.txt", "not the updater's"}}));
}

// Targets are joined to the install directory by name, so a link among their folders would carry
// a replacement, a patch's base or a deletion to wherever it leads. Refused before anything is
// staged, with nothing changed on either side of the link; a link that stays inside and out of the
// user's data is followed.
TEST_F(ApplyUpdate, RefusesTargetsThatALinkCarriesOutOfTheInstallDirectoryOrIntoUserData) {
  const fs::path outside = root / "elsewhere";
  const std::string base = "base content";
  const std::string patched = "patched content";
  const std::string patch = make_patch(root, base, patched);
  const auto replaced = [&](const std::string& path) {
    return manifest_with(json::array({{{"path", path}, {"sha256", sha256_hex("new")}}}));
  };
  const auto patched_from = [&](const std::string& base_path) {
    return manifest_with(json::array({{{"path", "lib/new.bin"},
                                       {"mode", "bsdiff"},
                                       {"basePath", base_path},
                                       {"payload", "p.bsdiff"},
                                       {"sha256", sha256_hex(patched)}}}));
  };
  const auto deleted = [&](const std::string& path) {
    return manifest_with(json::array(), json::array({path}));
  };
  const auto native = [](std::string text) {
    std::replace(text.begin(), text.end(), '/', SEPARATOR[0]);
    return text;
  };
  const std::string OUTSIDE = "更新目标位于安装目录之外：";
  const std::string USER_DATA = "更新清单试图覆盖用户数据：";
  struct Case {
    std::string name;
    json manifest;
    std::string message;       // empty: allowed
    std::string changed = {};  // for an allowed case: the file it changed, below the install
    std::optional<std::string> content = {};  // what that file then holds; nothing: deleted
  };
  const std::vector<Case> cases = {
      {"file through a link out", replaced("plugins/a.dll"), OUTSIDE + native("plugins/a.dll")},
      {"file below a link out", replaced("plugins/sub/a.dll"),
       OUTSIDE + native("plugins/sub/a.dll")},
      {"base through a link out", patched_from("plugins/base.bin"),
       OUTSIDE + native("plugins/base.bin")},
      {"deletion through a link out", deleted("plugins/old.dll"),
       OUTSIDE + native("plugins/old.dll")},
      {"file through a link into user data", replaced("assets/acct/token.json"),
       USER_DATA + native("assets/acct/token.json")},
      {"base through a link into user data", patched_from("assets/acct/base.bin"),
       USER_DATA + native("assets/acct/base.bin")},
      {"deletion through a link into user data", deleted("assets/acct/token.json"),
       USER_DATA + native("assets/acct/token.json")},
      {"one file by two spellings through a link",
       manifest_with(json::array({{{"path", "themes/a.txt"}, {"sha256", sha256_hex("new")}}}),
                     json::array({"assets/skins/a.txt"})),
       "更新清单重复列出同一文件：" + native("assets/skins/a.txt")},
      // What the allowed cases change lies in the folder that the link inside leads to.
      {"file through a link inside", replaced("assets/skins/a.txt"), "", "themes/a.txt", "new"},
      {"base through a link inside", patched_from("assets/skins/base.bin"), "", "lib/new.bin",
       patched},
      {"deletion through a link inside", deleted("assets/skins/a.txt"), "", "themes/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::remove_all(outside);
    install_file("Ostrelle.exe", "launcher");
    install_file("账号文件夹/token.json", "the user's account");
    install_file("账号文件夹/base.bin", base);
    install_file("themes/a.txt", "old theme");
    install_file("themes/base.bin", base);
    write_file(outside / "a.dll", "theirs");
    write_file(outside / "old.dll", "theirs");
    write_file(outside / "base.bin", base);
    fs::create_directories(install / "assets");
    MAKE_FOLDER_LINK(outside, install / "plugins");
    MAKE_FOLDER_LINK("../账号文件夹", install / "assets/acct");
    MAKE_FOLDER_LINK("../themes", install / "assets/skins");
    const Tree installed = tree_of(install);
    const Tree theirs = tree_of(outside);
    make_package(c.manifest, {{"files/plugins/a.dll", "new"},
                              {"files/plugins/sub/a.dll", "new"},
                              {"files/assets/acct/token.json", "new"},
                              {"files/themes/a.txt", "new"},
                              {"files/assets/skins/a.txt", "new"},
                              {"p.bsdiff", patch}});

    if (c.message.empty()) {
      EXPECT_NO_THROW(apply());
      if (c.content) {
        EXPECT_EQ(read_file(install / c.changed), *c.content);
      } else {
        EXPECT_FALSE(fs::exists(install / c.changed));
      }
    } else {
      EXPECT_EQ(failure_message(), c.message);
      EXPECT_EQ(tree_of(install), installed);
      EXPECT_FALSE(fs::exists(install / "assets/update_backup"));
    }
    EXPECT_EQ(tree_of(outside), theirs);
    EXPECT_EQ(read_file(install / "账号文件夹/token.json"), "the user's account");
  }
}

// Staging copies and backups must fit the install directory's volume with the margin to spare;
// the free space is what the test says, the sizes are the package's and the installation's.
TEST_F(ApplyUpdate, RefusesWhatTheStagingAndBackupCopiesWouldNotLeaveRoomForBeforeStaging) {
  const std::uint64_t margin = std::uint64_t{64} << 20;
  const std::string big = binary_content(2, 300000);
  const std::string gone = binary_content(3, 200000);
  const std::string library = binary_content(4, 5000);
  const std::string new_file = binary_content(5, 2000);
  // The patch is a few hundred bytes; the file it builds is 3 MiB.
  const std::string new_library = library + std::string((std::size_t{3} << 20) - 5000, '\0');
  const std::string patch = make_patch(root, library, new_library);
  std::string bad_header = "BSDIFF40" + std::string(16, '\0') + std::string(8, '\xFF');

  const json new_entry = {{"path", "new.dat"}, {"sha256", sha256_hex(new_file)}};
  const json patched_entry = {{"path", "lib-new.bin"},
                              {"mode", "bsdiff"},
                              {"basePath", "lib.bin"},
                              {"payload", "patches/lib.bsdiff"},
                              {"sha256", sha256_hex(new_library)}};
  const json replacing_entry = {{"path", "big.dat"}, {"sha256", sha256_hex("small")}};
  // Two new files: 2000 + 3 MiB staged, nothing backed up.
  const json staging = manifest_with(json::array({new_entry, patched_entry}));
  const std::uint64_t staging_bytes = 2000 + (std::uint64_t{3} << 20);
  // 5 bytes staged; 300000 + 200000 backed up, as hard links on this volume, which take nothing
  // (backups that must be copies: backup_space_test). A missing file and a folder take nothing.
  const json backups =
      manifest_with(json::array({replacing_entry}), json::array({"gone.dat", "missing", "bin"}));
  const std::uint64_t backup_bytes = 5 + 300000 + 200000;
  json refused_delete = backups;
  refused_delete["delete"].push_back("C:/x.dll");

  struct Case {
    std::string name;
    json manifest;
    std::uint64_t free_space;
    std::string message;  // empty for success
    int last_percent;
    Tree after = {};  // the installation after a successful run
  };
  const auto reinstall = [&] {
    fs::remove_all(install);
    install_file("Ostrelle.exe", "launcher");
    install_file("big.dat", big);
    install_file("gone.dat", gone);
    install_file("lib.bin", library);
    install_file("bin/tool", "tool");
    return installed_files(install);
  };
  // Digests in place of contents, so that a failure prints something readable.
  const auto digests = [](Tree tree) {
    for (auto& [name, content] : tree) {
      content = sha256_hex(content);
    }
    return tree;
  };
  const Tree before = reinstall();
  Tree staged_after = before;
  staged_after["new.dat"] = new_file;
  staged_after["lib-new.bin"] = new_library;
  Tree backed_up_after = before;
  backed_up_after["big.dat"] = "small";
  backed_up_after.erase("gone.dat");
  const std::vector<Case> cases = {
      {"staging fits exactly", staging, staging_bytes + margin, "", 96, staged_after},
      {"staging one byte short", staging, staging_bytes + margin - 1,
       "磁盘空间不足，无法安装更新：需要 68 MB，可用 67 MB。", 20},
      {"backups as links fit exactly", backups, 5 + margin, "", 96, backed_up_after},
      {"backups as links one byte short", backups, 5 + margin - 1,
       "磁盘空间不足，无法安装更新：需要 65 MB，可用 64 MB。", 20},
      // Refused values count nothing and are refused in their own turn.
      {"refused second file path",
       manifest_with(json::array({new_entry, {{"path", "../x.dat"}, {"sha256", sha256_hex("")}}})),
       2000 + margin, "更新清单包含不安全路径：../x.dat", 47},
      {"refused payload",
       manifest_with(json::array({{{"path", "new.dat"}, {"payload", "payloads/app.log"}}})), margin,
       "更新清单试图覆盖运行数据：payloads/app.log", 70},
      {"refused delete value", refused_delete, backup_bytes + margin,
       "更新清单包含不安全路径：C:/x.dll", 90},
      // The applier reports a negative size; it is not taken as a huge one.
      {"patch header with a negative new size",
       manifest_with(json::array({{{"path", "lib-new.bin"},
                                   {"mode", "bsdiff"},
                                   {"basePath", "lib.bin"},
                                   {"payload", "patches/bad.bsdiff"}}})),
       margin, "主程序二进制差分头无效。", 70},
  };
  for (const Case& c : cases) {
    reinstall();
    reports.clear();
    make_package(c.manifest, {{"files/new.dat", new_file},
                              {"files/big.dat", "small"},
                              {"payloads/app.log", "runtime"},
                              {"patches/lib.bsdiff", patch},
                              {"patches/bad.bsdiff", bad_header}});
    const detail::FreeSpaceOverride free_space(
        [&c](const fs::path&) -> std::uint64_t { return c.free_space; });

    if (c.message.empty()) {
      EXPECT_NO_THROW(apply()) << c.name;
      EXPECT_EQ(digests(installed_files(install)), digests(c.after)) << c.name;
    } else {
      EXPECT_EQ(failure_message(), c.message) << c.name;
      EXPECT_EQ(digests(installed_files(install)), digests(before)) << c.name;
    }
    ASSERT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(reports.back().first, c.last_percent) << c.name;
    expect_no_work_folder_left();
  }
}

#ifndef _WIN32
TEST_F(ApplyUpdate, AReplacedProgramKeepsItsPermissionBits) {
  const std::string old_script = "#!/bin/sh\necho old > started.txt\n";
  const std::string new_script = "#!/bin/sh\necho new version > started.txt\n";
  install_file("run.sh", old_script);
  fs::permissions(install / "run.sh", fs::perms(0755));
  install_file("data.txt", "old data");
  fs::permissions(install / "data.txt", fs::perms(0600));
  json manifest =
      manifest_with(json::array({{{"path", "run.sh"},
                                  {"mode", "bsdiff"},
                                  {"payload", "run.sh.bsdiff"},
                                  {"sha256", sha256_hex(new_script)}},
                                 {{"path", "data.txt"}, {"sha256", sha256_hex("new")}}}));
  manifest["launchPath"] = "run.sh";
  make_package(manifest, {{"run.sh.bsdiff", make_patch(root, old_script, new_script)},
                          {"files/data.txt", "new"}});

  const fs::path launch = apply();

  EXPECT_EQ(fs::status(install / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(install / "data.txt").permissions() & fs::perms::all, fs::perms(0600));
  launch_application(launch);
  const fs::path started = install / "started.txt";
  for (int i = 0; i < 100 && !(fs::exists(started) && fs::file_size(started) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read_file(started), "new version\n");
}

// An ordinary user cannot write a read-only file, so the rollback must not write over the files
// that the update gave the read-only modes of the files they replaced. Run as the unprivileged
// user "nobody" when the tests run as root, who could write them anyway.
TEST_F(ApplyUpdate, RollbackRestoresReadOnlyFilesOfAnOrdinaryUser) {
  const bool as_root = geteuid() == 0;
  if (as_root && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "running as root without setpriv: cannot run the update as an ordinary user";
  }
  const std::map<std::string, fs::perms> read_only_files = {{"notes.txt", fs::perms(0444)},
                                                            {"tool", fs::perms(0555)}};
  install_file("Ostrelle.exe", "launcher");
  json files = json::array();
  std::map<std::string, std::string> payloads;
  for (const auto& [name, mode] : read_only_files) {
    install_file(name, "old " + name);
    fs::permissions(install / name, mode);
    files.push_back({{"path", name}, {"sha256", sha256_hex("new " + name)}});
    payloads["files/" + name] = "new " + name;
  }
  // Refused only after both files have been replaced.
  make_package(manifest_with(files, json::array({"C:/x.dll"})), payloads);
  const Tree before = installed_files(install);

  std::vector<std::string> command = {APPLY_DRIVER, package.string(), install.string(), "7"};
  if (as_root) {
    constexpr uid_t NOBODY = 65534;
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_EQ(lchown(install.c_str(), NOBODY, NOBODY), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install)) {
      ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
    }
    command.insert(command.begin(),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const test_support::CommandResult run = test_support::run_command(command);

  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.output, "更新清单包含不安全路径：C:/x.dll\n");
  // No new content and no half-restored copy beside the files.
  EXPECT_EQ(installed_files(install), before);
  for (const auto& [name, mode] : read_only_files) {
    EXPECT_EQ(fs::status(install / name).permissions(), mode) << name;
  }
}

// Only the read, write and run bits pass to the package's bytes: an updater that runs as root
// must not turn them into a set-user-id program.
TEST_F(ApplyUpdate, SpecialPermissionBitsOfAReplacedFileAreNotCarriedOver) {
  const std::vector<fs::perms> installed_modes = {fs::perms(04755), fs::perms(02755),
                                                  fs::perms(01644), fs::perms(07777)};
  for (const fs::perms mode : installed_modes) {
    fs::remove_all(install);
    install_file("Ostrelle.exe", "launcher");
    install_file("tool", "old tool");
    fs::permissions(install / "tool", mode);
    ASSERT_EQ(fs::status(install / "tool").permissions(), mode) << "cannot set the fixture's mode";
    make_package(manifest_with(json::array({{{"path", "tool"}, {"sha256", sha256_hex("new")}}})),
                 {{"files/tool", "new"}});

    apply();

    EXPECT_EQ(read_file(install / "tool"), "new");
    EXPECT_EQ(static_cast<unsigned>(fs::status(install / "tool").permissions()),
              static_cast<unsigned>(mode & fs::perms::all))
        << std::oct << "installed mode " << static_cast<unsigned>(mode);
  }
}

// A link that the update replaces or deletes is saved as the link itself and comes back as exactly
// that link (same target text) when a later failure rolls the update back, whatever it leads to:
// a file beside it, a file by an absolute path, a folder, or nothing. A successful run replaces or
// deletes the link only, never what it leads to.
TEST_F(ApplyUpdate, LinksThatTheUpdateReplacesOrDeletesComeBackExactlyOnRollback) {
  const fs::path shared = root / "shared";
  struct Link {
    std::string name;
    std::string path;
    std::string target;
    // The delete pass removes what names a file, a link to a file too; a link to a folder or to
    // nothing is not a file and stays.
    bool deletable;
  };
  const std::vector<Link> links = {
      {"relative link to a file", "lib/libfoo.so", "libfoo.so.1", true},
      {"absolute link to a file", "lib/current.txt", (shared / "data.txt").string(), true},
      {"link to a folder", "plugins/current", "v2", false},
      {"link that leads nowhere", "lib/libgone.so", "libgone.so.3", false},
  };
  enum class Change { replaced, deleted };
  for (const Link& link : links) {
    for (const Change change : {Change::replaced, Change::deleted}) {
      for (const bool later_failure : {true, false}) {
        SCOPED_TRACE(link.name + (change == Change::replaced ? ", replaced" : ", deleted") +
                     (later_failure ? ", then rolled back" : ""));
        fs::remove_all(install);
        fs::remove_all(shared);
        write_file(shared / "data.txt", "shared data");
        install_file("Ostrelle.exe", "launcher");
        install_file("lib/libfoo.so.1", "library");
        install_file("plugins/v2/plugin.dll", "plugin");
        fs::create_directories(install / "assets");
        fs::create_symlink(link.target, install / link.path);
        const Tree before = tree_of(install);
        json files = json::array();
        json deletions = json::array();
        if (change == Change::replaced) {
          files.push_back({{"path", link.path}, {"sha256", sha256_hex("new")}});
        } else {
          deletions.push_back(link.path);
        }
        if (later_failure) {
          deletions.push_back("C:/x.dll");
        }
        make_package(manifest_with(files, deletions), {{"files/" + link.path, "new"}});

        Tree expected = before;
        if (later_failure) {
          EXPECT_EQ(failure_message(), "更新清单包含不安全路径：C:/x.dll");
        } else {
          apply();
          if (change == Change::replaced) {
            expected[link.path] = "new";
          } else if (link.deletable) {
            expected.erase(link.path);
          }
        }
        Tree after = tree_of(install);
        std::erase_if(after, [](const auto& item) {
          return item.first.starts_with("assets/update_backup") ||
                 item.first.starts_with("assets/.update_work");
        });
        EXPECT_EQ(after, expected);
        EXPECT_EQ(tree_of(shared), (Tree{{"data.txt", "shared data"}}));
      }
    }
  }
}

// A FIFO or a device at an installed path that the update reads (a replaced file's old digest, a
// patch's base) or deletes would make the run wait, inside its lock, for a writer that never
// comes. Such a path is refused before anything changes, naming it. A link that the update
// replaces or deletes is the link itself, wherever it leads, and what it leads to is never opened.
// Each run is a child killed after 20 s, so that a wait fails its case instead of the whole test.
TEST_F(ApplyUpdate, RefusesAFifoOrADeviceThatItWouldReadOrDeleteWithoutWaitingForIt) {
  const std::string base = "base content";
  const std::string patched = "patched content";
  const std::string patch = make_patch(root, base, patched);
  const auto replaced = [&](const std::string& path) {
    return manifest_with(json::array({{{"path", path}, {"sha256", sha256_hex("new")}}}));
  };
  const auto patched_in_place = manifest_with(json::array({{{"path", "lib/core.bin"},
                                                            {"mode", "bsdiff"},
                                                            {"payload", "p.bsdiff"},
                                                            {"baseSha256", sha256_hex(base)},
                                                            {"sha256", sha256_hex(patched)}}}));
  const auto patched_from_base = manifest_with(json::array({{{"path", "lib/new.bin"},
                                                             {"mode", "bsdiff"},
                                                             {"basePath", "lib/base.bin"},
                                                             {"payload", "p.bsdiff"},
                                                             {"sha256", sha256_hex(patched)}}}));
  const auto deleted = [&](const std::string& path) {
    return manifest_with(json::array(), json::array({path}));
  };
  const std::string TARGET = "更新目标不是普通文件：";
  const std::string BASE = "二进制差分基础文件不是普通文件：";
  const std::string FIFO = "<fifo>";  // in `leads_to`: the FIFO at pipes/fifo
  struct Case {
    std::string name;
    std::string special;   // the installed path made a FIFO, or a link to `leads_to`
    std::string leads_to;  // empty: `special` is a FIFO itself
    json manifest;
    std::string message;  // empty: the update goes through
    Tree changed = {};    // for an update that goes through: what it changed
  };
  const std::vector<Case> cases = {
      {"FIFO at a replaced file", "a.txt", "", replaced("a.txt"), TARGET + "a.txt"},
      {"FIFO at a patched file that is its own base", "lib/core.bin", "", patched_in_place,
       TARGET + "lib" + SEPARATOR + "core.bin"},
      {"FIFO at a patch's base", "lib/base.bin", "", patched_from_base,
       BASE + "lib" + SEPARATOR + "base.bin"},
      {"FIFO at a deleted file", "old.txt", "", deleted("old.txt"), TARGET + "old.txt"},
      {"link to a FIFO at a patch's base", "lib/base.bin", FIFO, patched_from_base,
       BASE + "lib" + SEPARATOR + "base.bin"},
      {"link to a device at a patch's base", "lib/base.bin", "/dev/zero", patched_from_base,
       BASE + "lib" + SEPARATOR + "base.bin"},
      {"link to a FIFO at a replaced file",
       "a.txt",
       FIFO,
       replaced("a.txt"),
       "",
       {{"a.txt", "new"}}},
      // Not a file, as a link to a folder is not: the delete pass leaves it.
      {"link to a FIFO at a deleted file", "old.txt", FIFO, deleted("old.txt"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    install_file("Ostrelle.exe", "launcher");
    install_file("a.txt", "old a");
    install_file("old.txt", "old");
    install_file("lib/core.bin", base);
    install_file("lib/base.bin", base);
    fs::create_directories(install / "assets");
    fs::create_directories(install / "pipes");
    ASSERT_EQ(::mkfifo((install / "pipes/fifo").c_str(), 0600), 0);
    fs::remove(install / c.special);
    if (c.leads_to.empty()) {
      ASSERT_EQ(::mkfifo((install / c.special).c_str(), 0600), 0);
    } else {
      fs::create_symlink(c.leads_to == FIFO ? install / "pipes/fifo" : fs::path(c.leads_to),
                         install / c.special);
    }
    Tree expected = tree_of(install);
    for (const auto& [path, content] : c.changed) {
      expected[path] = content;
    }
    make_package(c.manifest, {{"files/a.txt", "new"}, {"p.bsdiff", patch}});

    const test_support::CommandResult run = test_support::run_command(
        {"timeout", "-s", "KILL", "20", APPLY_DRIVER, package.string(), install.string(), "7"});

    if (c.message.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.output;
    } else {
      EXPECT_EQ(run.exit_code, 1) << "exit 137: it waited; " << run.output;
      EXPECT_EQ(run.output, c.message + "\n");
    }
    Tree after = tree_of(install);
    std::erase_if(after, [](const auto& item) {
      return item.first.starts_with("assets/update_backup") ||
             item.first.starts_with("assets/.update_work");
    });
    EXPECT_EQ(after, expected);
  }
}

// What a killed run was writing beside the installed files (a restore, a failure record, the log,
// a journal, a file between two spellings) carries the updater's own names; the next run removes
// exactly those, inside the install directory and outside the user's data, without following a
// link, and leaves every other name alone.
TEST_F(ApplyUpdate, RemovesOnlyTheUpdatersOwnLeftoversInsideTheInstallDirectory) {
  const fs::path outside = root / "outside";
  install_file("Ostrelle.exe", "launcher");
  const std::vector<std::string> leftovers = {
      ".update_restore_0a1b2c3d4e5f",           // a restore
      "lib/deep/.update_restore_zzzzzzzzzzzz",  // a restore further down
      "assets/.update_error_abcdefghijkl",      // a failure record
      "assets/.update_log_abcdefghijkl",        // the log
      "assets/.update_journal_abcdefghijkl",    // a journal before its rename
      "lib/.update_case_abcdefghijkl",          // a file between two spellings
  };
  for (const std::string& leftover : leftovers) {
    install_file(leftover, "half written");
  }
  fs::create_symlink("Ostrelle.exe", install / ".update_restore_link00000000");
  write_file(outside / ".update_restore_111111111111", "not the updater's to remove");
  fs::create_symlink(outside, install / "linked");
  fs::create_symlink(outside / ".update_restore_111111111111",
                     install / "lib/.update_restore_222222222222");
  const std::vector<std::string> kept = {
      ".update_restore_0a1b2c3d4e5",    // one character short
      ".update_restore_0a1b2c3d4e5f6",  // one too many
      ".update_restore_0A1B2C3D4E5F",   // capitals
      "x.update_restore_0a1b2c3d4e5f",  // another name that merely holds it
      ".update_work_0a1b2c3d4e5f",
      "assets/.update_log_mine",
      "账号文件夹/.update_restore_0a1b2c3d4e5f",  // the user's data
      "assets/update_backup/1/.update_restore_0a1b2c3d4e5f",
  };
  for (const std::string& name : kept) {
    install_file(name, "kept");
  }
  fs::create_directories(install / "plugins/.update_restore_folder000000");  // a folder stays
  Tree expected = tree_of(install);
  for (const std::string& leftover : leftovers) {
    expected.erase(leftover);
  }
  expected.erase(".update_restore_link00000000");
  expected.erase("lib/.update_restore_222222222222");
  make_package(json{{"format", "varnel-delta-v2"}});

  // Removed at the start of a run, whatever then becomes of it.
  EXPECT_EQ(failure_message(), "不是受支持的Varnel差分包。");
  Tree after = tree_of(install);
  after.erase("assets/.update_work");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(tree_of(outside),
            (Tree{{".update_restore_111111111111", "not the updater's to remove"}}));
}
#endif

}  // namespace
}  // namespace updater
