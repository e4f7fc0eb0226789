// The operations around the transaction as they meet Windows: waiting on a real process,
// relaunching through the shell, renaming over a file that another process holds, cleaning up
// trees with junctions in them, and whole updates with Windows spellings of paths. The processes
// are the helper programs of tests/win_helpers.
//
// These tests ran under Wine, which is not Windows; where the two are known to differ, the test
// says so.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/durable_files_win.h"
#include "base/own_program.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "bsdiff_fixture.h"
#include "error_capture.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"
#include "process/process_control.h"
#include "process/process_wait.h"
#include "process/shell_form.h"
#include "process_test_support.h"
#include "test_support.h"
#include "transaction/transaction.h"
#include "windows_helpers.h"

namespace {

using namespace process_tests;
using nlohmann::json;
using test_support::HelperProcess;
using test_support::read_file;
using test_support::sha256_hex;
using test_support::TempDir;
using test_support::WorkingFolder;
using test_support::write_file;
using updater::path_from_utf8;
using updater::utf8_of;

using Tree = std::map<std::string, std::string>;

// Polls until `file` exists; false after `seconds`.
bool wait_for_file(const fs::path& file, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    if (fs::exists(file)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// ---- the platform pieces of the shared tests ------------------------------------------------

namespace process_tests {

struct SleepingProcess::Process {
  explicit Process(double seconds)
      : sleeper(L"sleeper.exe", {std::to_wstring(static_cast<long long>(seconds * 1000))}) {}
  HelperProcess sleeper;
};

SleepingProcess::SleepingProcess(double seconds) : process_(std::make_unique<Process>(seconds)) {}
SleepingProcess::~SleepingProcess() = default;
std::int64_t SleepingProcess::pid() const {
  return process_->sleeper.pid();
}
bool SleepingProcess::still_running() const {
  return process_->sleeper.running();
}

// A helper that has ended and whose last handle is closed. Wine (8.0) still opens such a process
// for a few tenths of a second after its last handle has been closed (seen here: the probe found
// it on two passes more), so the id is handed out only once OpenProcess refuses it.
std::int64_t id_of_an_ended_process() {
  HelperProcess sleeper(L"sleeper.exe", {L"0"});
  const std::int64_t pid = sleeper.pid();
  sleeper.release();
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < 10.0) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
      return pid;
    }
    CloseHandle(process);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("an ended process stayed open for 10 s");
}

std::int64_t own_process_id() {
  return GetCurrentProcessId();
}

// OpenProcess refuses another user's process with ERROR_ACCESS_DENIED (it exists) and an unknown
// id with ERROR_INVALID_PARAMETER.
std::vector<ProbeCase> probe_cases() {
  return {{"exists", 0, true},
          {"access_denied", ERROR_ACCESS_DENIED, true},
          {"invalid_parameter", ERROR_INVALID_PARAMETER, false},
          {"other_os_error", ERROR_NOT_ENOUGH_MEMORY, false}};
}

}  // namespace process_tests

namespace {

// ---- wait_for_parent on Windows -------------------------------------------------------------

// A process that has ended is gone although a handle on it (here the test's own) keeps its id
// and its process object alive: the counterpart of a zombie on POSIX.
TEST(WaitForParent, EndedProcessWithAnOpenHandleCountsAsGone) {
  HelperProcess sleeper(L"sleeper.exe", {L"0"});
  ASSERT_TRUE(sleeper.wait(std::chrono::seconds(10)));
  CountedFacilities counted;
  EXPECT_NO_THROW(updater::detail::wait_for_parent_using(sleeper.pid(), 10, {}, counted.make()));
  EXPECT_EQ(counted.queries, 1);
  EXPECT_EQ(counted.pauses, 0);
  EXPECT_NO_THROW(updater::wait_for_parent(sleeper.pid(), 10));
}

// ---- launch_application --------------------------------------------------------------------

struct StartReport {
  int arguments = -1;
  fs::path working_folder;
};

// What launch_marker.exe wrote into started.txt beside itself.
std::optional<StartReport> wait_for_start_report(const fs::path& folder) {
  if (!wait_for_file(folder / "started.txt", 15.0)) {
    return std::nullopt;
  }
  const std::string text = read_file(folder / "started.txt");
  const std::size_t arguments = text.find("arguments=");
  const std::size_t cwd = text.find("\ncwd=");
  if (arguments != 0 || cwd == std::string::npos || text.back() != '\n') {
    throw std::runtime_error("malformed start report: " + text);
  }
  StartReport report;
  report.arguments = std::stoi(text.substr(10, cwd - 10));
  report.working_folder = path_from_utf8(text.substr(cwd + 5, text.size() - cwd - 6));
  return report;
}

// The shell's default action for an .exe starts it with no arguments, in its own folder whatever
// the updater's working folder is.
TEST(LaunchApplication, StartsTheProgramThroughTheShellInItsOwnFolderWithoutArguments) {
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative path" : "absolute path");
    TempDir dir;
    const fs::path folder = dir / path_from_utf8("Ostrelle 应用");
    fs::create_directories(folder);
    const fs::path program = folder / "Ostrelle.exe";
    fs::copy_file(test_support::helper_program(L"launch_marker.exe"), program);
    // Kept until the program has reported, in case the shell starts it after returning.
    WorkingFolder working(dir.path());
    updater::launch_application(relative ? fs::relative(program, dir.path()) : program);
    const std::optional<StartReport> report = wait_for_start_report(folder);
    ASSERT_TRUE(report.has_value()) << "the program did not start";
    EXPECT_EQ(report->arguments, 0);
    EXPECT_TRUE(updater::same_path(report->working_folder, folder))
        << utf8_of(report->working_folder);
  }
}

// The shell would report success for a folder (it opens a file browser), so what is not a file
// fails as a missing one does.
TEST(LaunchApplication, MissingProgramOrFolderRaisesNamingIt) {
  TempDir dir;
  const fs::path missing = dir / path_from_utf8("不存在 的/Ostrelle.exe");
  const fs::path folder = dir / path_from_utf8("Ostrelle 应用.exe");
  fs::create_directories(folder);
  for (const fs::path& path : {missing, folder}) {
    const std::string message =
        test_support::platform_error_of([&] { updater::launch_application(path); });
    EXPECT_NE(message.find(utf8_of(path)), std::string::npos) << message;
  }
}

// ---- replace_with_retry on files held by another process ------------------------------------

// Starts a process that holds `file` open without FILE_SHARE_DELETE for `milliseconds` and waits
// until it holds it; removes the holder's marker beside it.
std::unique_ptr<HelperProcess> hold_file(const fs::path& file, int milliseconds) {
  auto holder = std::make_unique<HelperProcess>(
      L"file_holder.exe", std::vector<std::wstring>{file.native(), std::to_wstring(milliseconds)});
  fs::path marker = file;
  marker += ".held";
  if (!wait_for_file(marker, 15.0)) {
    ADD_FAILURE() << "the holder did not open " << utf8_of(file) << " (exit code "
                  << (holder->running() ? 0 : holder->exit_code()) << ")";
    return nullptr;
  }
  fs::remove(marker);
  return holder;
}

struct HeldTarget {
  TempDir dir;
  fs::path source = dir / "staged.bin";
  fs::path target = dir / path_from_utf8("应用 核心.dll");

  HeldTarget() {
    write_file(source, "new content");
    write_file(target, "old content, still in use");
  }

  std::unique_ptr<HelperProcess> hold_for(int milliseconds) {
    return hold_file(target, milliseconds);
  }
};

// A file held open without FILE_SHARE_DELETE cannot be renamed over; the retry waits until the
// holder lets go, as the main application's files are let go when it has exited.
TEST(ReplaceHeldFile, SucceedsOnceTheHolderLetsGo) {
  HeldTarget files;
  const auto holder = files.hold_for(1000);
  ASSERT_TRUE(holder);
  const auto start = std::chrono::steady_clock::now();
  updater::replace_with_retry(files.source, files.target, 10.0);
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.5) << "the rename succeeded while the file was held";
  EXPECT_LT(elapsed, 8.0);
  EXPECT_EQ(read_file(files.target), "new content");
  EXPECT_FALSE(fs::exists(files.source));
}

TEST(ReplaceHeldFile, FailsAfterTheTimeoutWhileTheHolderKeepsIt) {
  HeldTarget files;
  const auto holder = files.hold_for(30000);
  ASSERT_TRUE(holder);
  const auto start = std::chrono::steady_clock::now();
  try {
    updater::replace_with_retry(files.source, files.target, 1.5);
    ADD_FAILURE() << "renamed over a held file";
  } catch (const fs::filesystem_error& error) {
    const int code = error.code().value();
    EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED)
        << code << ": " << error.what();
    EXPECT_NE(std::string(error.what()).find(utf8_of(files.target)), std::string::npos)
        << error.what();
  }
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 1.4);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_EQ(read_file(files.target), "old content, still in use");
  EXPECT_EQ(read_file(files.source), "new content");
  EXPECT_TRUE(holder->running());
}

struct LastingRefusal {
  const char* name;
  std::function<void(const fs::path& target)> make_target;
  const char* not_under_wine = nullptr;  // why Wine cannot show the case
  friend void PrintTo(const LastingRefusal& c, std::ostream* out) { *out << c.name; }
};

class ReplaceRefusal : public ::testing::TestWithParam<LastingRefusal> {};

// Windows answers these with ERROR_ACCESS_DENIED too, which no wait changes: the call must not
// spend its time-out on them. The bound is loose; it only tells "at once" from "after 10 s".
TEST_P(ReplaceRefusal, FailsWithoutWaiting) {
  if (GetParam().not_under_wine && test_support::running_under_wine()) {
    GTEST_SKIP() << GetParam().not_under_wine;
  }
  TempDir dir;
  const fs::path source = dir / "staged.bin";
  const fs::path target = dir / "target";
  write_file(source, "new");
  GetParam().make_target(target);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(updater::replace_with_retry(source, target, 10.0), fs::filesystem_error);
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(read_file(source), "new");
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the scratch folder goes
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplaceRefusal,
                         ::testing::Values(LastingRefusal{"empty_folder",
                                                          [](const fs::path& t) {
                                                            fs::create_directory(t);
                                                          }},
                                           LastingRefusal{"folder_with_files",
                                                          [](const fs::path& t) {
                                                            write_file(t / "inside.txt", "keep");
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Windows refuses to rename over a file marked read-only (ERROR_ACCESS_DENIED); Wine 8.0 lets
// MoveFileExW replace it. The rename is therefore given here as Windows makes it, so that the
// code that takes the mark off is tested under Wine too.
std::error_code rename_as_windows_does(const fs::path& source, const fs::path& target) noexcept {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return std::error_code(ERROR_ACCESS_DENIED, std::system_category());
  }
  return updater::detail::rename_over(source, target);
}

std::error_code refused_as_held(const fs::path&, const fs::path&) noexcept {
  return std::error_code(ERROR_ACCESS_DENIED, std::system_category());
}

TEST(RenameOverReadOnly, TakesTheMarkOffTheTargetAndPutsItBackWhenTheRenameStillFails) {
  TempDir dir;
  const fs::path source = dir / "staged.bin";
  const fs::path target = dir / path_from_utf8("只读 文件.dll");
  write_file(source, "new");
  write_file(target, "old");
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  // Still held: the target keeps its content and its marks.
  EXPECT_EQ(updater::detail::rename_over_read_only(source, target, refused_as_held).value(),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(GetFileAttributesW(target.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  EXPECT_FALSE(updater::detail::rename_over_read_only(source, target, rename_as_windows_does));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(source));
}

// Windows opens no read-only file for writing, which FlushFileBuffers needs; Wine run as root does.
HANDLE opened_as_windows_does(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(name.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A backup copy of a read-only file is read-only too, and must reach the disk all the same.
TEST(FlushReadOnly, TakesTheMarkOffForTheFlushAndPutsItBack) {
  TempDir dir;
  const fs::path file = dir / path_from_utf8("只读 备份.dll");
  write_file(file, "old");
  constexpr DWORD MARKS = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), MARKS));

  EXPECT_NO_THROW(updater::detail::flush_file(file, opened_as_windows_does));
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & MARKS, MARKS);
  EXPECT_EQ(read_file(file), "old");
  // Any other refusal is reported as it is.
  try {
    updater::detail::flush_file(dir / "missing.dll", opened_as_windows_does);
    ADD_FAILURE() << "a missing file was flushed";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ERROR_FILE_NOT_FOUND);
  }
}

// A read-only mark is no lock: the retrying rename takes it off instead of waiting for it.
TEST(ReplaceWithRetry, ReplacesAReadOnlyFileAtOnce) {
  TempDir dir;
  const fs::path source = dir / "staged.bin";
  const fs::path target = dir / "target.dll";
  write_file(source, "new");
  write_file(target, "old");
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(updater::detail::is_transient_lock(
      std::error_code(ERROR_ACCESS_DENIED, std::system_category()), dir.path()));
  EXPECT_TRUE(updater::detail::is_transient_lock(
      std::error_code(ERROR_ACCESS_DENIED, std::system_category()), target));
  const auto start = std::chrono::steady_clock::now();
  updater::replace_with_retry(source, target, 10.0);
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(read_file(target), "new");
}

TEST(ReplaceWithRetry, RenamesOverAnExistingFileInOneStep) {
  TempDir dir;
  const fs::path source = dir / path_from_utf8("暂存/新 版本.bin");
  const fs::path target = dir / path_from_utf8("安装/核心 库.dll");
  write_file(source, "new");
  write_file(target, "a longer old content");
  updater::replace_with_retry(source, target);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(fs::file_size(target), 3u);
  EXPECT_FALSE(fs::exists(source));
}

// ---- cleanup_successful_update on Windows --------------------------------------------------

// The cache folder is compared without regard to letter case, in any spelling of separators.
INSTANTIATE_TEST_SUITE_P(
    WindowsSpellings, CleanupPackage,
    ::testing::Values(
        PackageCase{"other_letter_case", "OSTRELLE 应用\\Assets\\UPDATE_CACHE\\P.ZIP", false},
        PackageCase{"backslashes", "Ostrelle 应用\\assets\\update_cache\\sub\\p.zip", false},
        PackageCase{"outside_install", "downloads\\p.zip", true},
        PackageCase{"in_assets", "Ostrelle 应用\\assets\\p.zip", true},
        PackageCase{"given_through_junction", "install link\\assets\\update_cache\\p.zip", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that another process holds cannot be deleted on Windows; the clean-up leaves it and
// everything that leads to it, removes the rest and reports nothing.
TEST(Cleanup, AFileHeldByAnotherProcessStaysAndTheRestGoes) {
  InstallTree tree;
  const fs::path held = tree.backup_root / "1700000100" / "lib" / "x.dll";
  HelperProcess holder(L"file_holder.exe", {held.native(), L"30000"});
  fs::path marker = held;
  marker += ".held";
  ASSERT_TRUE(wait_for_file(marker, 15.0)) << "the holder did not open the file";
  fs::remove(marker);

  EXPECT_NO_THROW(updater::cleanup_successful_update(tree.cache / "older.zip", tree.install));

  EXPECT_EQ(read_file(held), "backup");
  EXPECT_FALSE(fs::exists(tree.backup_root / "1700000000"));
  EXPECT_FALSE(fs::exists(tree.cache));
  EXPECT_FALSE(fs::exists(tree.work_root));
  EXPECT_EQ(read_file(tree.install / "Ostrelle.exe"), "installed");
}

// ---- whole updates with Windows paths ------------------------------------------------------

// Every regular file below `root` by its forward-slash UTF-8 path, without the updater's own work
// and backup folders.
Tree installed_files(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = utf8_of(fs::relative(it->path(), root).generic_u8string());
    if (relative.starts_with("assets/.update_work") ||
        relative.starts_with("assets/update_backup")) {
      continue;
    }
    if (it->is_regular_file()) {
      tree[relative] = read_file(it->path());
    }
  }
  return tree;
}

json manifest_with(json files, json deletions = json::array()) {
  return json{{"format", "varnel-delta-v1"},
              {"baseVersionCode", 41},
              {"launchPath", "Ostrelle.exe"},
              {"files", std::move(files)},
              {"delete", std::move(deletions)}};
}

json replace_entry(const std::string& path, const std::string& content) {
  return {{"path", path}, {"sha256", sha256_hex(content)}};
}

class UpdateOnWindows : public ::testing::Test {
 protected:
  TempDir root;
  fs::path install = root / path_from_utf8("Ostrelle 应用");
  fs::path package = install / "assets" / "update_cache" / path_from_utf8("更新 42.zip");

  void SetUp() override {
    write_file(install / "Ostrelle.exe", "launcher");
    write_file(install / "assets" / "config.json", "{\"user\": true}");
    write_file(install / path_from_utf8("账号文件夹/token.txt"), "secret");
    write_file(install / "readme.txt", "old readme");
  }

  void make_package(const json& manifest, const std::map<std::string, std::string>& payloads) {
    fs::create_directories(package.parent_path());
    test_support::make_package(package, manifest.dump(), payloads);
  }

  fs::path apply() { return updater::apply_update(package, install, 41); }
};

// The unpacked package goes before the staged files are written through, the staging folder
// kept; a package folder whose name is the staging folder's in other letters is that folder here.
TEST_F(UpdateOnWindows, APackageFolderNamedLikeTheStagingFolderInCapitalsIsNotRemoved) {
  make_package(manifest_with(json::array({replace_entry("readme.txt", "new readme")})),
               {{"files/readme.txt", "new readme"}, {"STAGED/extra.txt", "not installed"}});
  EXPECT_NO_THROW(apply());
  EXPECT_EQ(read_file(install / "readme.txt"), "new readme");
}

TEST_F(UpdateOnWindows, InstallsIntoAFolderWithChineseCharactersAndSpaces) {
  std::string old_library(150000, '\0');
  for (std::size_t i = 0; i < old_library.size(); ++i) {
    old_library[i] = static_cast<char>((i * 7919) >> 5);
  }
  std::string new_library = old_library;
  new_library.replace(5000, 40, std::string(40, 'x'));
  new_library += "a new tail";
  write_file(install / "bin" / "core.dll", old_library);
  write_file(install / path_from_utf8("数据/旧 文件.txt"), "going away");
  make_package(
      manifest_with(json::array({replace_entry("readme.txt", "new readme"),
                                 {{"path", "bin\\core.dll"},
                                  {"mode", "bsdiff"},
                                  {"payload", "patches/core.dll.bsdiff"},
                                  {"baseSha256", sha256_hex(old_library)},
                                  {"sha256", sha256_hex(new_library)}},
                                 replace_entry("插件/新 文件.txt", "brand new")}),
                    json::array({"数据\\旧 文件.txt"})),
      {{"files/readme.txt", "new readme"},
       {"patches/core.dll.bsdiff", test_support::make_bsdiff_patch(old_library, new_library)},
       {"files/插件/新 文件.txt", "brand new"}});
  Tree expected = installed_files(install);
  expected.erase("assets/update_cache/更新 42.zip");
  expected["readme.txt"] = "new readme";
  expected["bin/core.dll"] = new_library;
  expected["插件/新 文件.txt"] = "brand new";
  expected.erase("数据/旧 文件.txt");

  const fs::path launch = apply();
  EXPECT_TRUE(updater::same_path(launch, install / "Ostrelle.exe")) << utf8_of(launch);
  EXPECT_TRUE(launch.is_absolute());

  updater::cleanup_successful_update(package, install);
  EXPECT_EQ(installed_files(install), expected);
  EXPECT_FALSE(fs::exists(install / "assets" / "update_cache"));
  EXPECT_FALSE(fs::exists(install / "assets" / "update_backup"));
  EXPECT_FALSE(fs::exists(install / "assets" / ".update_work"));
}

// A file that another program keeps open past the wait fails the update with a message that names
// it, so that the user knows what to close. The run changed nothing at that path, and the rollback
// leaves it alone: it puts back what the run did change and closes the journal at once, instead of
// waiting for the held file again, failing, and leaving the journal and a restore beside it for
// the next start. The wait is cut to 1.5 s.
TEST_F(UpdateOnWindows, AFileAnotherProgramKeepsOpenFailsTheUpdateNamingItAndIsLeftAlone) {
  struct Case {
    const char* name;
    json manifest;
    std::map<std::string, std::string> payloads;
  };
  const std::vector<Case> cases = {
      {"replaced",
       manifest_with(json::array(
           {replace_entry("readme.txt", "new readme"), replace_entry("bin/core.dll", "new core")})),
       {{"files/readme.txt", "new readme"}, {"files/bin/core.dll", "new core"}}},
      {"deleted",
       manifest_with(json::array({replace_entry("readme.txt", "new readme")}),
                     json::array({"bin/core.dll"})),
       {{"files/readme.txt", "new readme"}}},
  };
  write_file(install / "bin" / "core.dll", "old core, in use");
  const auto holder = hold_file(install / "bin" / "core.dll", 60000);
  ASSERT_TRUE(holder);
  const updater::detail::LockWaitOverride short_wait(1.5);
  for (const Case& c : cases) {
    make_package(c.manifest, c.payloads);
    const Tree before = installed_files(install);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::refusal_of([&] { apply(); }),
              std::string("另一个程序正在使用文件：bin\\core.dll，请关闭它后重试。"))
        << c.name;
    std::cout << "[ figures  ] " << c.name << ": failed after " << seconds_since(start)
              << " s with a wait of 1.5 s\n";
    EXPECT_EQ(installed_files(install), before) << c.name;
    ASSERT_TRUE(holder->running()) << c.name << ": the file was let go during the run";
  }
}

struct RefusedPath {
  const char* name;
  const char* path;     // as the manifest writes it
  const char* where;    // "files", "delete" or "launchPath"
  const char* message;  // the refusal, followed by the path as written
  friend void PrintTo(const RefusedPath& c, std::ostream* out) { *out << c.name; }
};

class RefusedWindowsPath : public ::testing::TestWithParam<RefusedPath> {};

// The protected names compared as Windows compares them: any letter case, either separator. A
// refused deletion or launch file comes after the replacement, which is then undone.
TEST_P(RefusedWindowsPath, FailsTheUpdateAndKeepsTheInstallation) {
  TempDir root;
  const fs::path install = root / path_from_utf8("Ostrelle 应用");
  write_file(install / "Ostrelle.exe", "launcher");
  write_file(install / "assets" / "config.json", "{\"user\": true}");
  write_file(install / path_from_utf8("账号文件夹/token.txt"), "secret");
  write_file(install / "readme.txt", "old readme");
  const Tree before = installed_files(install);

  const std::string path = GetParam().path;
  const std::string where = GetParam().where;
  json files = json::array({replace_entry("readme.txt", "new readme")});
  json deletions = json::array();
  std::map<std::string, std::string> payloads{{"files/readme.txt", "new readme"}};
  if (where == "files") {
    files.push_back(replace_entry(path, "evil"));
    payloads["payload.bin"] = "evil";
    files.back()["payload"] = "payload.bin";
  } else if (where == "delete") {
    deletions.push_back(path);
  }
  json manifest = manifest_with(files, deletions);
  if (where == "launchPath") {
    manifest["launchPath"] = path;
  }
  const fs::path package = root / "update.zip";
  test_support::make_package(package, manifest.dump(), payloads);

  const std::string message =
      test_support::refusal_of([&] { updater::apply_update(package, install, 41); });
  EXPECT_EQ(message, std::string(GetParam().message) + path);
  EXPECT_EQ(installed_files(install), before);
}

constexpr const char* UNSAFE = "更新清单包含不安全路径：";
constexpr const char* USER_DATA = "更新清单试图覆盖用户数据：";
constexpr const char* RUNTIME_DATA = "更新清单试图覆盖运行数据：";

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedWindowsPath,
    ::testing::Values(
        RefusedPath{"config_in_capitals", "ASSETS\\Config.JSON", "files", USER_DATA},
        RefusedPath{"deleted_config_in_capitals", "Assets\\CONFIG.json", "delete", USER_DATA},
        RefusedPath{"account_folder", "账号文件夹\\Token.TXT", "delete", USER_DATA},
        RefusedPath{"log_in_capitals", "assets\\运行日志.TXT", "files", USER_DATA},
        RefusedPath{"runtime_log", "Logs\\App.LOG", "files", RUNTIME_DATA},
        RefusedPath{"database_as_launch_file", "Data\\Cache.DB", "launchPath", RUNTIME_DATA},
        RefusedPath{"drive_letter", "C:\\Windows\\system32\\evil.dll", "files", UNSAFE},
        RefusedPath{"drive_relative", "c:evil.dll", "delete", UNSAFE},
        RefusedPath{"drive_as_launch_file", "D:/Ostrelle.exe", "launchPath", UNSAFE},
        RefusedPath{"trailing_dot", "assets\\config.json.", "files", UNSAFE},
        RefusedPath{"data_stream", "assets\\config.json::$DATA", "files", UNSAFE},
        RefusedPath{"parent_step", "..\\..\\Windows\\evil.dll", "files", UNSAFE}),
    [](const auto& info) { return std::string(info.param.name); });

struct DuplicateCase {
  const char* name;
  const char* first;
  const char* second;
  const char* shown;  // the second path as the message shows it
  friend void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.name; }
};

class CaseInsensitiveDuplicate : public ::testing::TestWithParam<DuplicateCase> {};

// Windows cannot tell these names apart, so the second entry would overwrite the first one's
// backup; the update is refused before anything is touched.
TEST_P(CaseInsensitiveDuplicate, IsRefusedBeforeAnythingChanges) {
  TempDir root;
  const fs::path install = root / "app";
  write_file(install / "Ostrelle.exe", "launcher");
  write_file(install / path_from_utf8(GetParam().first), "old");
  const Tree before = installed_files(install);
  const json manifest = manifest_with(json::array(
      {replace_entry(GetParam().first, "one"), replace_entry(GetParam().second, "two")}));
  const fs::path package = root / "update.zip";
  test_support::make_package(package, manifest.dump(),
                             {{std::string("files/") + GetParam().first, "one"},
                              {std::string("files/") + GetParam().second, "two"}});
  EXPECT_EQ(test_support::refusal_of([&] { updater::apply_update(package, install, 41); }),
            std::string("更新清单重复列出同一文件：") + GetParam().shown);
  EXPECT_EQ(installed_files(install), before);
}

INSTANTIATE_TEST_SUITE_P(Names, CaseInsensitiveDuplicate,
                         ::testing::Values(DuplicateCase{"latin_umlaut", "ü.txt", "Ü.txt", "Ü.txt"},
                                           DuplicateCase{"cyrillic_folder", "ж/a.txt", "Ж/A.txt",
                                                         "Ж\\A.txt"},
                                           DuplicateCase{"greek", "σ.txt", "Σ.TXT", "Σ.TXT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The names in `folder` as the file system spells them.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(utf8_of(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A name whose letter case changes travels as the old spelling deleted and the new one installed
// (make-delta writes it so). On Windows both name one file: it is replaced and then found under
// its new spelling, and a failed update puts back the old content under the old spelling.
TEST(CaseOnlyRename, InstallsTheNewSpellingAndRollsBackToTheOldOne) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the update fails" : "the update goes through");
    TempDir root;
    const fs::path install = root / "app";
    write_file(install / "Ostrelle.exe", "launcher");
    write_file(install / path_from_utf8("Readme.txt"), "old readme");
    write_file(install / path_from_utf8("文档/ü.txt"), "old guide");
    json deletions = json::array({"Readme.txt", "文档\\ü.txt"});
    if (fails) {
      deletions.push_back("C:/x.dll");
    }
    const fs::path package = root / "update.zip";
    test_support::make_package(
        package,
        manifest_with(json::array({replace_entry("README.txt", "new readme"),
                                   replace_entry("文档/Ü.txt", "new guide")}),
                      deletions)
            .dump(),
        {{"files/README.txt", "new readme"}, {"files/文档/Ü.txt", "new guide"}});
    if (fails) {
      EXPECT_EQ(test_support::refusal_of([&] { updater::apply_update(package, install, 41); }),
                std::string("更新清单包含不安全路径：C:/x.dll"));
      EXPECT_EQ(names_in(install),
                (std::vector<std::string>{"Ostrelle.exe", "Readme.txt", "assets", "文档"}));
      EXPECT_EQ(names_in(install / path_from_utf8("文档")), (std::vector<std::string>{"ü.txt"}));
      EXPECT_EQ(read_file(install / "Readme.txt"), "old readme");
      EXPECT_EQ(read_file(install / path_from_utf8("文档/ü.txt")), "old guide");
    } else {
      updater::apply_update(package, install, 41);
      updater::cleanup_successful_update(package, install);
      EXPECT_EQ(names_in(install),
                (std::vector<std::string>{"Ostrelle.exe", "README.txt", "assets", "文档"}));
      EXPECT_EQ(names_in(install / path_from_utf8("文档")), (std::vector<std::string>{"Ü.txt"}));
      EXPECT_EQ(read_file(install / "README.txt"), "new readme");
      EXPECT_EQ(read_file(install / path_from_utf8("文档/Ü.txt")), "new guide");
    }
  }
}

// The same name in the same spelling, replaced and deleted, is a manifest that contradicts
// itself.
TEST(CaseInsensitiveDuplicate, ReplacedAndDeletedInTheSameSpellingIsRefused) {
  TempDir root;
  const fs::path install = root / "app";
  write_file(install / "Ostrelle.exe", "launcher");
  write_file(install / path_from_utf8("ü.txt"), "old");
  const fs::path package = root / "update.zip";
  test_support::make_package(
      package,
      manifest_with(json::array({replace_entry("ü.txt", "new")}), json::array({"ü.txt"})).dump(),
      {{"files/ü.txt", "new"}});
  EXPECT_EQ(test_support::refusal_of([&] { updater::apply_update(package, install, 41); }),
            "更新清单重复列出同一文件：ü.txt");
  EXPECT_EQ(read_file(install / path_from_utf8("ü.txt")), "old");
}

// Letters that only look alike under an accent-blind comparison are different files.
TEST(CaseInsensitiveDuplicate, AccentedAndPlainLettersAreDifferentFiles) {
  TempDir root;
  const fs::path install = root / "app";
  write_file(install / "Ostrelle.exe", "launcher");
  const fs::path package = root / "update.zip";
  test_support::make_package(
      package,
      manifest_with(json::array({replace_entry("e.txt", "plain"), replace_entry("é.txt", "acute")}))
          .dump(),
      {{"files/e.txt", "plain"}, {"files/é.txt", "acute"}});
  updater::apply_update(package, install, 41);
  EXPECT_EQ(read_file(install / "e.txt"), "plain");
  EXPECT_EQ(read_file(install / path_from_utf8("é.txt")), "acute");
}

// ---- read-only, hidden and system files ------------------------------------------------------

constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

DWORD kept_attributes_of(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw std::runtime_error("no attributes for " + utf8_of(path));
  }
  return attributes & KEPT_ATTRIBUTES;
}

// An install with files that the user or the installer marked: replaced, deleted and left alone.
class MarkedFiles : public UpdateOnWindows {
 protected:
  const std::map<std::string, DWORD> marks = {
      {"bin/core.dll", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"readme.txt", FILE_ATTRIBUTE_READONLY},
      {"hidden.ini", FILE_ATTRIBUTE_HIDDEN},
      {"old/gone.txt", FILE_ATTRIBUTE_READONLY},
  };
  Tree before;

  void SetUp() override {
    UpdateOnWindows::SetUp();
    write_file(install / "bin/core.dll", "old core");
    write_file(install / "hidden.ini", "old settings");
    write_file(install / "old/gone.txt", "going away");
    before = installed_files(install);
    for (const auto& [relative, attributes] : marks) {
      ASSERT_TRUE(SetFileAttributesW((install / relative).c_str(), attributes)) << relative;
    }
  }

  void TearDown() override {
    // So that the scratch folder can go.
    for (auto it = fs::recursive_directory_iterator(root.path());
         it != fs::recursive_directory_iterator(); ++it) {
      SetFileAttributesW(it->path().c_str(),
                         it->is_directory() ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
    }
  }

  void make_update(json deletions) {
    make_package(manifest_with(json::array({replace_entry("bin/core.dll", "new core"),
                                            replace_entry("readme.txt", "new readme"),
                                            replace_entry("hidden.ini", "new settings")}),
                               std::move(deletions)),
                 {{"files/bin/core.dll", "new core"},
                  {"files/readme.txt", "new readme"},
                  {"files/hidden.ini", "new settings"}});
  }
};

// Windows refuses to delete a read-only file and to rename over one (Wine refuses the first
// only); the new files take over the marks of the files they replace, and once the update is
// through no backup is left behind, read-only as the backups of such files are.
TEST_F(MarkedFiles, AreReplacedAndDeletedAndTheNewFilesKeepTheirMarks) {
  make_update(json::array({"old\\gone.txt"}));
  apply();
  EXPECT_EQ(read_file(install / "bin/core.dll"), "new core");
  EXPECT_EQ(read_file(install / "readme.txt"), "new readme");
  EXPECT_EQ(read_file(install / "hidden.ini"), "new settings");
  EXPECT_FALSE(fs::exists(install / "old/gone.txt"));
  for (const std::string relative : {"bin/core.dll", "readme.txt", "hidden.ini"}) {
    EXPECT_EQ(kept_attributes_of(install / relative), marks.at(relative)) << relative;
  }
  updater::cleanup_successful_update(package, install);
  EXPECT_FALSE(fs::exists(install / "assets" / "update_backup"));
  EXPECT_FALSE(fs::exists(install / "assets" / ".update_work"));
}

TEST_F(MarkedFiles, AreRestoredWithTheirMarksWhenTheUpdateFails) {
  make_update(json::array({"old\\gone.txt", "C:/x.dll"}));
  EXPECT_EQ(test_support::refusal_of([&] { apply(); }), std::string(UNSAFE) + "C:/x.dll");
  Tree after = installed_files(install);
  after.erase("assets/update_cache/更新 42.zip");
  EXPECT_EQ(after, before);
  for (const auto& [relative, attributes] : marks) {
    EXPECT_EQ(kept_attributes_of(install / relative), attributes) << relative;
  }
}

// ---- paths longer than 260 characters ------------------------------------------------------

// An install directory of 330 characters: the update, the clean-up of the work, backup and cache
// folders (which the C++ runtime cannot list past about 260 characters) and the relaunch (which
// the shell refuses past 260 characters: it gets the short form) all go through. Wine applies no
// 260-character limit to the file calls themselves; Windows does unless the long-path policy is
// on, which the extended-length form makes needless.
TEST(LongPaths, UpdateCleanUpAndRelaunchInAnInstallDirectoryOf330Characters) {
  TempDir root;
  fs::path install = root.path();
  for (int i = 0; install.native().size() < 330; ++i) {
    install /= path_from_utf8("很长的文件夹名称 long folder " + std::to_string(i));
  }
  ASSERT_GE(install.native().size(), 330u);
  fs::path program = install / "Ostrelle.exe";
  write_file(install / "readme.txt", "old readme");
  write_file(install / "bin" / "gone.txt", "going away");
  fs::copy_file(test_support::helper_program(L"launch_marker.exe"), program);
  const fs::path package = install / "assets" / "update_cache" / "update.zip";
  fs::create_directories(package.parent_path());
  test_support::make_package(package,
                             manifest_with(json::array({replace_entry("readme.txt", "new readme")}),
                                           json::array({"bin/gone.txt"}))
                                 .dump(),
                             {{"files/readme.txt", "new readme"}});

  const fs::path launch = updater::apply_update(package, install, 41);
  EXPECT_EQ(read_file(install / "readme.txt"), "new readme");
  EXPECT_FALSE(fs::exists(install / "bin" / "gone.txt"));
  updater::cleanup_successful_update(package, install);
  for (const char* folder : {"update_cache", "update_backup", ".update_work"}) {
    EXPECT_FALSE(fs::exists(install / "assets" / folder)) << folder;
  }

  // What decides the relaunch's paths, tested where the relaunch itself cannot be: the shell is
  // handed forms shorter than MAX_PATH, without the extended-length prefix, that name the same
  // program and folder; a path short enough already goes as it is.
  const fs::path shell_path = updater::detail::shell_form(launch);
  EXPECT_LT(shell_path.native().size(), static_cast<std::size_t>(MAX_PATH)) << utf8_of(shell_path);
  EXPECT_FALSE(shell_path.native().starts_with(L"\\\\?\\")) << utf8_of(shell_path);
  EXPECT_EQ(read_file(shell_path), read_file(launch));
  const fs::path shell_folder = updater::detail::shell_form(install);
  EXPECT_LT(shell_folder.native().size(), static_cast<std::size_t>(MAX_PATH));
  EXPECT_EQ(read_file(shell_folder / "readme.txt"), "new readme") << "not the same folder";
  const fs::path short_enough = root / "Ostrelle.exe";
  EXPECT_EQ(updater::detail::shell_form(short_enough), short_enough);

  if (test_support::running_under_wine()) {
    // Wine 8.0 starts no program from a folder longer than MAX_PATH, whatever the form of the
    // path (long, short or extended-length): the relaunch is for a Windows machine to show.
    return;
  }
  updater::launch_application(launch);
  const std::optional<StartReport> report = wait_for_start_report(install);
  ASSERT_TRUE(report.has_value()) << "the program did not start";
  EXPECT_EQ(report->arguments, 0);
  // The working folder may be given in its short form; it is the same folder.
  EXPECT_TRUE(updater::same_path(updater::resolve_path(report->working_folder),
                                 updater::resolve_path(install)))
      << utf8_of(report->working_folder);
}

// ---- a package that replaces the updater itself ---------------------------------------------

// The running program's own file, under a further name in `folder` (a hard link: this test
// program stands in for updater.exe). Windows, and Wine, refuse to replace it while it runs.
fs::path own_program() {
  std::wstring own(32768, L'\0');
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return fs::path(own);
}

// A scratch folder beside the running program: a hard link needs the same volume.
class ScratchBesideProgram {
  static constexpr const char* SCRATCH_PREFIX = "own-program-scratch-";

  // Whether the process whose id the folder's name carries still runs.
  static bool owner_runs(const std::string& name) {
    const DWORD pid = static_cast<DWORD>(
        std::strtoul(name.c_str() + std::char_traits<char>::length(SCRATCH_PREFIX), nullptr, 10));
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
      return false;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
  }

 public:
  ScratchBesideProgram()
      : path_(own_program().parent_path() /
              (SCRATCH_PREFIX + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(GetTickCount64()))) {
    // The copies set aside by earlier runs could not go while those ran; they can now. A folder
    // of a test program that still runs (another test, run beside this one) stays, and so do the
    // copies of this program that the clean-up set aside beside it, as long as any instance of it
    // runs.
    updater::remove_set_aside_programs();
    std::error_code ignored;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(own_program().parent_path(), ignored)) {
      const std::string name = utf8_of(entry.path().filename());
      if (name.starts_with(SCRATCH_PREFIX) && !owner_runs(name)) {
        fs::remove_all(entry.path(), ignored);
      }
    }
    fs::create_directories(path_);
  }
  ~ScratchBesideProgram() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchBesideProgram(const ScratchBesideProgram&) = delete;
  ScratchBesideProgram& operator=(const ScratchBesideProgram&) = delete;
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

bool link_own_program(const fs::path& link, std::string& reason) {
  const std::wstring own = own_program().native();
  if (!CreateHardLinkW(link.c_str(), own.c_str(), nullptr)) {
    reason = "cannot link the running program into the scratch folder (error " +
             std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

// The copies of `program` set aside beside it.
std::set<fs::path> set_aside_copies_of(const fs::path& program) {
  std::set<fs::path> copies;
  const std::string prefix = utf8_of(program.filename()) + ".set-aside-";
  for (const fs::directory_entry& entry : fs::directory_iterator(program.parent_path())) {
    if (utf8_of(entry.path().filename()).starts_with(prefix)) {
      copies.insert(entry.path());
    }
  }
  return copies;
}

// An installation that holds the running program as its updater.exe, and the package to
// apply to it. The cases run one after the other in one test: the test programs of two cases run
// side by side would be one file, each renaming and restoring the other's running program.
class OwnProgramInstall {
 public:
  explicit OwnProgramInstall(const std::string& name) : install_(root_ / name) {
    fs::create_directories(install_);
    linked_ = link_own_program(install_ / "updater.exe", reason_);
    if (linked_) {
      running_ = read_file(install_ / "updater.exe");
      write_file(install_ / "Ostrelle.exe", "launcher");
    }
  }

  ScratchBesideProgram root_;
  fs::path install_;
  fs::path package_ = root_ / "update.zip";
  bool linked_ = false;
  std::string reason_;
  std::string running_;
};

TEST(OwnProgram, IsReplacedWhileItRunsAndPutBackWhenTheUpdateFails) {
  {
    // The running updater is renamed aside and the new one put in its place; the copy set aside
    // is still the running program, which a later start removes.
    OwnProgramInstall own("replaced");
    if (!own.linked_) {
      GTEST_SKIP() << own.reason_;
    }
    test_support::make_package(
        own.package_,
        manifest_with(json::array({replace_entry("updater.exe", "new updater")})).dump(),
        {{"files/updater.exe", "new updater"}});
    const std::set<fs::path> beside_program = set_aside_copies_of(own_program());
    const auto start = std::chrono::steady_clock::now();
    updater::apply_update(own.package_, own.install_, 41);
    EXPECT_LT(seconds_since(start), 30.0) << "waited for the running program to let go";
    EXPECT_EQ(read_file(own.install_ / "updater.exe"), "new updater");
    const std::set<fs::path> aside = set_aside_copies_of(own.install_ / "updater.exe");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(updater::is_own_program(*aside.begin()));
    EXPECT_EQ(sha256_hex(read_file(*aside.begin())), sha256_hex(own.running_));
    // Its backup is a further name of the running file as well, which cannot be deleted while
    // the program runs: the clean-up sets it aside beside the program (here the test program,
    // which the installed updater.exe is a link of), where the next start removes it, and the
    // backup folder goes.
    updater::cleanup_successful_update(own.package_, own.install_);
    EXPECT_FALSE(fs::exists(own.install_ / "assets" / "update_backup"));
    std::set<fs::path> moved = set_aside_copies_of(own_program());
    for (const fs::path& earlier : beside_program) {
      moved.erase(earlier);
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(updater::is_own_program(*moved.begin()));
  }
  {
    // A failed update brings the old updater back in its place.
    OwnProgramInstall own("put back");
    if (!own.linked_) {
      GTEST_SKIP() << own.reason_;
    }
    test_support::make_package(
        own.package_,
        manifest_with(json::array({replace_entry("updater.exe", "new updater")}),
                      json::array({"C:/x.dll"}))
            .dump(),
        {{"files/updater.exe", "new updater"}});
    EXPECT_EQ(
        test_support::refusal_of([&] { updater::apply_update(own.package_, own.install_, 41); }),
        std::string("更新清单包含不安全路径：C:/x.dll"));
    EXPECT_EQ(sha256_hex(read_file(own.install_ / "updater.exe")), sha256_hex(own.running_));
  }
}

// ---- links that lead out of the install directory ---------------------------------------------

// The C++ runtime of this platform sees no reparse point, so the work and backup roots are
// resolved by handle. Wine makes no junctions; a Unix symbolic link inside its drive is a folder
// that is a reparse point to Windows programs, as a junction is, and stands in for one here.
TEST(LinksOnTheWay, AFolderLinkThatLeadsTheWorkOrBackupRootOutsideIsRefused) {
  struct Case {
    const char* link;
    const char* message;
  };
  const Case cases[] = {
      {"assets", "更新工作目录位于安装目录之外：assets\\.update_work"},
      {"assets/.update_work", "更新工作目录位于安装目录之外：assets\\.update_work"},
      {"assets/update_backup", "更新备份目录位于安装目录之外：assets\\update_backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir root;
    const fs::path install = root / "app";
    const fs::path outside = root / "outside";
    write_file(outside / "theirs.txt", "not the updater's");
    write_file(install / "Ostrelle.exe", "launcher");
    write_file(install / "readme.txt", "old readme");
    fs::create_directories((install / c.link).parent_path());
    std::string reason;
    if (!test_support::create_junction(install / c.link, outside, reason) &&
        !(test_support::running_under_wine() &&
          test_support::make_wine_folder_link(outside, install / c.link, reason))) {
      GTEST_SKIP() << "no folder link: " << reason;
    }
    const fs::path package = root / "update.zip";
    test_support::make_package(
        package, manifest_with(json::array({replace_entry("readme.txt", "new readme")})).dump(),
        {{"files/readme.txt", "new readme"}});
    EXPECT_EQ(test_support::refusal_of([&] { updater::apply_update(package, install, 41); }),
              c.message);
    EXPECT_EQ(read_file(install / "readme.txt"), "old readme");
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(outside)) {
      names.push_back(utf8_of(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"theirs.txt"});
  }
}

}  // namespace
