// The updater program as the main application starts it, from the outside: exit status, files
// and the relaunched application.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "fault_harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CommandResult;
using test_support::TempDir;

const char* const UPDATER = UPDATER_BINARY;
// The same program built with the key pair EMBEDDED_TEST_KEY
// (tests/engine/package/signature.cmake).
const char* const KEYED_UPDATER = KEYED_UPDATER_BINARY;
const std::string UNSIGNED_WARNING =
    "updater: warning: this build has no trusted keys (UPDATER_TRUSTED_KEYS), so the package is "
    "installed without a signature check\n";

bool display_set() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The tests that install unsigned packages with `updater` need a build without keys.
#define SKIP_WITH_TRUSTED_KEYS()                                                               \
  if (UPDATER_HAS_TRUSTED_KEYS) {                                                              \
    GTEST_SKIP() << "updater is built with UPDATER_TRUSTED_KEYS; the keyed program is tested " \
                    "with updater_with_test_key";                                              \
  }

#define SKIP_WITHOUT_DISPLAY()                                                               \
  if (!display_set()) {                                                                      \
    GTEST_SKIP() << "DISPLAY is not set: the program needs an X display to show its window " \
                    "(scripts/test starts Xvfb)";                                            \
  }

// An installed application: one data file and a launcher script that writes its working folder
// to launched.txt when it is started.
struct Installation {
  TempDir dir;
  fs::path root = dir / "应用";
  fs::path package = root / "assets" / "update_cache" / "update.zip";
  const char* program = UPDATER;

  Installation() {
    test_support::write_file(root / "data" / "app.txt", "old content\n");
    test_support::write_file(root / "launch.sh", "#!/bin/sh\npwd > launched.txt\n");
    fs::permissions(root / "launch.sh", fs::perms::owner_all, fs::perm_options::add);
  }

  void make_package(const std::string& format) const {
    const std::string content = "new content\n";
    const std::string manifest = R"({"format": ")" + format +
                                 R"(", "baseVersionCode": 7, "launchPath": "launch.sh",)"
                                 R"( "files": [{"path": "data/app.txt", "sha256": ")" +
                                 test_support::sha256_hex(content) + R"("}]})";
    fs::create_directories(package.parent_path());
    test_support::make_package(package, manifest, {{"files/data/app.txt", content}});
  }

  std::vector<std::string> command(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {
        program,          "--package", package.string(), "--install-dir", root.string(),
        "--current-code", "7"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  fs::path record() const { return root / "assets" / "update_error.txt"; }
};

// The relaunched application runs on its own; give it a moment to write its file.
bool wait_for_file(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return fs::exists(file);
}

TEST(UpdaterProgram, AppliesThePackageCleansUpAndRelaunches) {
  SKIP_WITHOUT_DISPLAY();
  SKIP_WITH_TRUSTED_KEYS();
  Installation app;
  app.make_package("varnel-delta-v1");
  const std::string package_digest = test_support::sha256_hex(test_support::read_file(app.package));
  const CommandResult result = test_support::run_command(app.command());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The support log: the run's options, the package, its phases, the paths changed, the outcome.
  const std::string log = test_support::read_file(app.root / "assets" / "update_log.txt");
  for (const std::string& line : std::vector<std::string>{
           "options: --package \"" + app.package.string() + "\" --install-dir \"" +
               app.root.string() + "\" --parent-pid 0 --current-code 7\n",
           "package sha256: " + package_digest + "\n", "changed: replace data/app.txt\n",
           "phase: backing up and replacing the installed files: ",
           "outcome: updated; the application is started next: " +
               (fs::canonical(app.root) / "launch.sh").string() + "\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " is not in the log:\n" << log;
  }
  EXPECT_TRUE(log.starts_with("updater run started ")) << log;
  EXPECT_EQ(log.find("new content"), std::string::npos) << "a file's content in the log";
  // A build without keys says that it did not check a signature.
  EXPECT_EQ(result.output, UNSIGNED_WARNING);
  EXPECT_EQ(test_support::read_file(app.root / "data" / "app.txt"), "new content\n");
  ASSERT_TRUE(wait_for_file(app.root / "launched.txt"));
  EXPECT_EQ(test_support::read_file(app.root / "launched.txt"),
            fs::canonical(app.root).string() + "\n");
  EXPECT_FALSE(fs::exists(app.record()));
  // The package lay in the update cache, which goes with the backups and the work root.
  EXPECT_FALSE(fs::exists(app.package));
  EXPECT_FALSE(fs::exists(app.root / "assets" / "update_cache"));
  EXPECT_FALSE(fs::exists(app.root / "assets" / "update_backup"));
  EXPECT_FALSE(fs::exists(app.root / "assets" / ".update_work"));
}

TEST(UpdaterProgram, ALaunchFileThatTheReleaseAddsIsRelaunched) {
  SKIP_WITHOUT_DISPLAY();
  // The new release starts through a script it adds; make-delta must carry its run bit and the
  // updater must give it to the installed file, or the relaunch fails.
  Installation app;
  const fs::path old_release = app.dir / "release-7";
  const fs::path new_release = app.dir / "release-8";
  test_support::write_file(old_release / "data" / "app.txt", "old content\n");
  test_support::write_file(new_release / "data" / "app.txt", "new content\n");
  test_support::write_file(new_release / "bin" / "start.sh", "#!/bin/sh\npwd > launched.txt\n");
  fs::permissions(new_release / "bin" / "start.sh", static_cast<fs::perms>(0755));
  fs::create_directories(app.package.parent_path());
  const CommandResult made = test_support::run_command(
      {MAKE_DELTA_BINARY, "package", "--old", old_release.string(), "--new", new_release.string(),
       "--base-version", "7", "--launch-path", "bin/start.sh", "--output", app.package.string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;

  const CommandResult result = test_support::run_command(app.command());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_FALSE(fs::exists(app.record())) << test_support::read_file(app.record());
  EXPECT_EQ(fs::status(app.root / "bin" / "start.sh").permissions(), static_cast<fs::perms>(0755));
  // It runs in its own folder.
  ASSERT_TRUE(wait_for_file(app.root / "bin" / "launched.txt"));
  EXPECT_EQ(test_support::read_file(app.root / "bin" / "launched.txt"),
            fs::canonical(app.root / "bin").string() + "\n");
}

// Xlib's default handler ends the process on any error. Windows of other programs sharing the
// display (tests run side by side) may vanish between listing them and reading their properties,
// and such a BadWindow only means that window is not the one looked for.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// Sends WM_DELETE_WINDOW to the top-level windows of process `pid`, as a window manager does when
// the user closes a window. Returns how many windows got it.
int close_windows_of(Display* display, pid_t pid) {
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int sent = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &remaining, &data) == Success &&
          data != nullptr && items == 1 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, children[i], False, NoEventMask, &event);
        ++sent;
      }
      if (data != nullptr) {
        XFree(data);
      }
    }
    XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous_handler);
  return sent;
}

// Runs the updater in the background, with `environment` (NAME=value entries) added to its own,
// and asks its window to close every 50 ms the way the user would: the window refuses while the
// run works and goes once the run has ended. A run that is still there after a minute is killed
// (exit status 137), so that one which hangs fails its test instead of stalling the suite.
CommandResult run_until_ended(const Installation& app, const fs::path& pid_file,
                              const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  for (const char* arg :
       {"timeout", "--signal=KILL", "60", "sh", "-c", "echo $$ > \"$0\"; exec \"$@\""}) {
    argv.push_back(arg);
  }
  argv.push_back(pid_file.string());
  for (const std::string& arg : app.command()) {
    argv.push_back(arg);
  }
  // One connection for all the requests: a new one every 50 ms now and then kept the program's
  // own from being accepted ("Unable to initialize GTK+").
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    throw std::runtime_error("cannot open the X display");
  }
  std::promise<CommandResult> done;
  std::future<CommandResult> result = done.get_future();
  std::thread runner([&] { done.set_value(test_support::run_command(argv)); });
  while (result.wait_for(50ms) != std::future_status::ready) {
    const std::string pid = fs::exists(pid_file) ? test_support::read_file(pid_file) : "";
    if (!pid.empty() && pid.back() == '\n') {
      close_windows_of(display, std::stoi(pid));
    }
  }
  runner.join();
  XCloseDisplay(display);
  return result.get();
}

TEST(UpdaterProgram, RefusedPackageEndsWithOneAndTheFailureRecord) {
  SKIP_WITHOUT_DISPLAY();
  SKIP_WITH_TRUSTED_KEYS();
  Installation app;
  app.make_package("another-format");
  const auto before = test_support::snapshot_tree(app.root);
  const CommandResult result = run_until_ended(app, app.dir / "updater.pid");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_EQ(result.output, UNSIGNED_WARNING);
  EXPECT_EQ(test_support::read_file(app.record()), "不是受支持的Varnel差分包。");
  auto after = test_support::snapshot_tree(app.root);
  EXPECT_EQ(after.erase("assets/update_error.txt"), 1u);
  // The run's lock, taken before anything else, stays as an empty file; the run's log too.
  EXPECT_EQ(after.erase("assets/.update_lock"), 1u);
  EXPECT_EQ(after.erase("assets/update_log.txt"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(app.root / "launched.txt"));
}

TEST(UpdaterProgram, KeyedBuildRefusesAnUnsignedPackageBeforeTouchingAnything) {
  SKIP_WITHOUT_DISPLAY();
  Installation app;
  app.program = KEYED_UPDATER;
  app.make_package("varnel-delta-v1");
  const auto before = test_support::snapshot_tree(app.root);
  const CommandResult result = run_until_ended(app, app.dir / "updater.pid");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(test_support::read_file(app.record()), "更新包缺少签名文件：update.zip.sig");
  // The log still says which package was refused.
  const std::string log = test_support::read_file(app.root / "assets" / "update_log.txt");
  const std::string digest_line =
      "package sha256: " + test_support::sha256_hex(test_support::read_file(app.package)) + "\n";
  EXPECT_NE(log.find(digest_line), std::string::npos) << log;
  auto after = test_support::snapshot_tree(app.root);
  EXPECT_EQ(after.erase("assets/update_error.txt"), 1u);
  EXPECT_EQ(after.erase("assets/.update_lock"), 1u);
  EXPECT_EQ(after.erase("assets/update_log.txt"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(app.root / "assets" / ".update_work"));
  EXPECT_FALSE(fs::exists(app.root / "launched.txt"));
}

// A FIFO or a device in the package's place, with or without trusted keys: refused by the type of
// its one opened handle before any byte is read, and the run ends like any other refusal, with
// its record written. Nothing else opens the package by name first (the log's digest
// included), so nothing waits for a writer that never comes or reads without end.
TEST(UpdaterProgram, APackageThatIsNotARegularFileEndsAtOnceWithTheRefusal) {
  SKIP_WITHOUT_DISPLAY();
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  for (const char* program : {UPDATER, KEYED_UPDATER}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(program) + ", " + kind.name);
      Installation app;
      app.program = program;
      fs::create_directories(app.package.parent_path());
      kind.make(app.package);
      const auto before = test_support::snapshot_tree(app.root);
      const CommandResult result = run_until_ended(app, app.dir / "updater.pid");
      EXPECT_EQ(result.exit_code, 1) << result.output;
      const auto text_of = [](const fs::path& file) {
        return fs::exists(file) ? test_support::read_file(file) : "(no " + file.string() + ")";
      };
      const std::string refusal = "更新包不是普通文件：update.zip";
      EXPECT_EQ(text_of(app.record()), refusal);
      const std::string log = text_of(app.root / "assets" / "update_log.txt");
      EXPECT_NE(log.find("outcome: failed: " + refusal + "\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("package sha256"), std::string::npos) << log;
      auto after = test_support::snapshot_tree(app.root);
      EXPECT_EQ(after.erase("assets/update_error.txt"), 1u);
      EXPECT_EQ(after.erase("assets/.update_lock"), 1u);
      EXPECT_EQ(after.erase("assets/update_log.txt"), 1u);
      EXPECT_EQ(after, before);
    }
  }
}

TEST(UpdaterProgram, KeyedBuildAppliesAPackageSignedWithItsKey) {
  SKIP_WITHOUT_DISPLAY();
  Installation app;
  app.program = KEYED_UPDATER;
  app.make_package("varnel-delta-v1");
  const CommandResult signing = test_support::run_command(
      {MAKE_DELTA_EXE, "sign", app.package.string(), "--key", EMBEDDED_TEST_KEY ".key"});
  ASSERT_EQ(signing.exit_code, 0) << signing.output;
  const std::string digest_line =
      "package sha256: " + test_support::sha256_hex(test_support::read_file(app.package)) + "\n";
  const CommandResult result = test_support::run_command(app.command());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(test_support::read_file(app.root / "data" / "app.txt"), "new content\n");
  const std::string log = test_support::read_file(app.root / "assets" / "update_log.txt");
  EXPECT_NE(log.find(digest_line), std::string::npos) << log;
  ASSERT_TRUE(wait_for_file(app.root / "launched.txt"));
  EXPECT_FALSE(fs::exists(app.record()));
  // The signature lay beside the package in the update cache, which is gone with it.
  EXPECT_FALSE(fs::exists(app.root / "assets" / "update_cache"));
}

TEST(UpdaterProgram, VersionSaysWhetherSignaturesAreChecked) {
  const CommandResult keyed = test_support::run_command({KEYED_UPDATER, "--version"});
  EXPECT_EQ(keyed.exit_code, 0) << keyed.output;
  EXPECT_NE(keyed.output.find("installs only packages signed by one of 1 trusted key(s): "),
            std::string::npos)
      << keyed.output;
  const CommandResult plain = test_support::run_command({UPDATER, "--version"});
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  if (!UPDATER_HAS_TRUSTED_KEYS) {
    EXPECT_EQ(plain.output,
              "updater: built without trusted keys (UPDATER_TRUSTED_KEYS): packages are "
              "installed WITHOUT a signature check\n");
  }
}

TEST(UpdaterProgram, MalformedCommandLineEndsWithTwoBeforeAnyWindow) {
  Installation app;
  app.make_package("varnel-delta-v1");
  const std::string package = app.package.string();
  const std::string root = app.root.string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"missing --install-dir", {"--package", package, "--current-code", "7"}},
      {"--current-code abc",
       {"--package", package, "--install-dir", root, "--current-code", "abc"}},
      {"--parent-pid out of range",
       {"--package", package, "--install-dir", root, "--parent-pid", "99999999999999999999",
        "--current-code", "7"}},
      {"unknown option",
       {"--package", package, "--install-dir", root, "--current-code", "7", "--force"}},
  };
  const auto before = test_support::snapshot_tree(app.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {UPDATER};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandResult result = test_support::run_command(argv);
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_NE(result.output.find("--install-dir"), std::string::npos) << result.output;
    EXPECT_EQ(test_support::snapshot_tree(app.root), before);
  }
}

TEST(UpdaterProgram, NoDisplayEndsWithOneAndTheToolkitsMessage) {
  Installation app;
  app.make_package("varnel-delta-v1");
  const auto before = test_support::snapshot_tree(app.root);
  int number = 4242;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
    ++number;
  }
  // Our own process is alive: the program must not wait for it when it cannot show a window.
  std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY",
                                   "DISPLAY=:" + std::to_string(number)};
  for (const std::string& arg : app.command({"--parent-pid", std::to_string(getpid())})) {
    argv.push_back(arg);
  }
  const auto started = std::chrono::steady_clock::now();
  const CommandResult result = test_support::run_command(argv);
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for the parent process";
  EXPECT_EQ(result.output, "");
  const std::string record = test_support::read_file(app.record());
  EXPECT_NE(record.find("DISPLAY"), std::string::npos) << record;
  auto after = test_support::snapshot_tree(app.root);
  EXPECT_EQ(after.erase("assets/update_error.txt"), 1u);
  EXPECT_EQ(after, before);
}

// `updater --recover --install-dir DIR`, as an application runs it when it finds the journal of
// an update that was cut off: no window, no other option; 0 after recovering or when there was
// nothing to do, 1 when another run holds the directory or a backup is missing.
TEST(UpdaterProgram, RecoverUndoesAnInterruptedUpdateAndNothingElse) {
  Installation app;
  const fs::path journal = app.root / "assets" / "update_journal.json";
  const auto write_journal = [&](const std::string& backup_content) {
    test_support::write_file(app.root / "data" / "app.txt", "new content\n");
    test_support::write_file(app.root / "assets/update_backup/1/data/app.txt", backup_content);
    test_support::write_file(
        journal, R"({"format": "updater-journal-1", "run": "r", "started": "s",
          "backupDir": "assets/update_backup/1", "changes": [{"path": "data/app.txt",
          "kind": "replace", "oldSha256": ")" +
                     test_support::sha256_hex("old content\n") +
                     R"(", "newSha256": "", "backup": "assets/update_backup/1/data/app.txt"}]})");
  };
  const std::vector<std::string> recover = {UPDATER, "--recover", "--install-dir",
                                            app.root.string()};

  const CommandResult nothing = test_support::run_command(recover);
  EXPECT_EQ(nothing.exit_code, 0) << nothing.output;
  EXPECT_EQ(nothing.output, "updater: nothing to recover\n");

  write_journal("old content\n");
  const CommandResult recovered = test_support::run_command(recover);
  EXPECT_EQ(recovered.exit_code, 0) << recovered.output;
  EXPECT_EQ(recovered.output, "updater: recovered an interrupted update\n");
  EXPECT_EQ(test_support::read_file(app.root / "data" / "app.txt"), "old content\n");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(app.record()));

  write_journal("damaged");
  const CommandResult failed = test_support::run_command(recover);
  EXPECT_EQ(failed.exit_code, 1) << failed.output;
  const std::string reason = "无法恢复上次中断的更新：备份缺失或已损坏：data/app.txt";
  EXPECT_EQ(failed.output, "updater: " + reason + "\n");
  EXPECT_EQ(test_support::read_file(app.record()), reason);
  EXPECT_TRUE(fs::exists(journal));

  const CommandResult malformed =
      test_support::run_command({UPDATER, "--recover", "--package", app.package.string()});
  EXPECT_EQ(malformed.exit_code, 2) << malformed.output;
}

// Failures whose message quotes raw bytes: a journal of bytes that are not JSON at all (the JSON
// library's message quotes the byte it stopped at), and a package path in another character set
// (the system's message quotes the path; it is in the log's options too). Whatever the text, it
// reaches the record, the log and standard error (and the window) as UTF-8, each stray byte as a
// visible escape, for an update and for --recover alike.
TEST(UpdaterProgram, AFailureWhoseMessageQuotesRawBytesIsWrittenAsUtf8) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* name;
    bool recover;
    bool damaged_journal;
    const char* package_name;  // under assets/update_cache
    const char* record_start;
    const char* recovered_folder = nullptr;  // for --recover: a folder beside the installation
  };
  const Case cases[] = {
      {"damaged journal, update", false, true, "update.zip", "无法恢复上次中断的更新："},
      {"damaged journal, --recover", true, true, "update.zip", "无法恢复上次中断的更新："},
      {"missing package named in GBK", false, false, "\xC4\xE3.zip",
       "filesystem error: cannot open delta package: "},
      {"damaged journal, --recover of a folder named in GBK", true, true, "update.zip",
       "无法恢复上次中断的更新：", "\xC4\xE3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation app;
    app.make_package("varnel-delta-v1");
    app.package = app.package.parent_path() / c.package_name;
    const fs::path root = c.recovered_folder != nullptr ? app.dir / c.recovered_folder : app.root;
    if (c.damaged_journal) {
      test_support::write_file(root / "assets" / "update_journal.json",
                               std::string("\xFF\xFE garbage \xC3"));
    }
    const CommandResult result =
        c.recover
            ? test_support::run_command({UPDATER, "--recover", "--install-dir", root.string()})
            : run_until_ended(app, app.dir / "updater.pid");
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(updater::find_invalid_utf8(result.output), std::nullopt) << result.output;
    const fs::path record_file = root / "assets" / "update_error.txt";
    ASSERT_TRUE(fs::exists(record_file)) << result.output;
    const std::string record = test_support::read_file(record_file);
    EXPECT_TRUE(record.starts_with(c.record_start)) << record;
    EXPECT_EQ(updater::find_invalid_utf8(record), std::nullopt) << record;
    const std::string log = test_support::read_file(root / "assets" / "update_log.txt");
    EXPECT_EQ(updater::find_invalid_utf8(log), std::nullopt) << log;
    if (!c.recover) {
      EXPECT_NE(log.find("outcome: failed: " + record + "\n"), std::string::npos) << log;
    }
  }
}

// A sanitised updater refuses a library loaded before its runtime unless told not to; the options
// the tests run under (no leak check where the toolkit opens a window) still hold.
std::string asan_options_allowing_a_preload() {
  const char* current = std::getenv("ASAN_OPTIONS");
  const std::string options =
      current != nullptr && *current != '\0' ? std::string(current) + ":" : "";
  return "ASAN_OPTIONS=" + options + "verify_asan_link_order=0";
}

// The install directory's lock held the way another run holds it (flock on the lock file).
class HeldLock {
 public:
  explicit HeldLock(const fs::path& lock_file) {
    fs::create_directories(lock_file.parent_path());
    descriptor_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor_ < 0 || ::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
      throw std::runtime_error("cannot lock " + lock_file.string());
    }
  }
  ~HeldLock() { ::close(descriptor_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int descriptor_ = -1;
};

// A lock that cannot be taken for a reason of its own (the lock file's open fails with a disk
// error, a full disk, no right to create it) is a failure like any other, for an update with its
// window and for --recover alike: the reason goes to the failure record and the run ends with 1.
// Only a run that another run's lock turns away writes nothing: the directory is that run's.
TEST(UpdaterProgram, ALockThatCannotBeTakenIsRecordedUnlessAnotherRunHoldsIt) {
  SKIP_WITHOUT_DISPLAY();
  struct Case {
    const char* error;  // FAULT_ERRNO for the lock file's open; nullptr: another run holds it
    int number;
  };
  const Case cases[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {nullptr, 0}};
  for (const bool recover : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(recover ? "--recover, " : "update, ") +
                   (c.error != nullptr ? c.error : "held by another run"));
      Installation app;
      app.make_package("varnel-delta-v1");
      const fs::path lock_file = app.root / "assets" / ".update_lock";
      const fs::path fault_log = app.dir / "faults.log";
      std::vector<std::string> environment;
      std::optional<HeldLock> held;
      if (c.error != nullptr) {
        // The first open of a path in the install directory is the lock file's; the log below
        // shows that it was.
        environment = {"LD_PRELOAD=" FAULT_INJECT_LIBRARY,
                       "FAULT_DIR=" + app.root.string(),
                       "FAULT_OPS=open",
                       "FAULT_NTH=1",
                       "FAULT_ERRNO=" + std::string(c.error),
                       "FAULT_LOG=" + fault_log.string(),
                       asan_options_allowing_a_preload()};
      } else {
        held.emplace(lock_file);
      }
      const auto before = test_support::snapshot_tree(app.root);
      CommandResult result;
      if (recover) {
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        for (const char* arg : {UPDATER, "--recover", "--install-dir"}) {
          argv.push_back(arg);
        }
        argv.push_back(app.root.string());
        result = test_support::run_command(argv);
      } else {
        result = run_until_ended(app, app.dir / "updater.pid", environment);
      }
      EXPECT_EQ(result.exit_code, 1) << result.output;
      auto after = test_support::snapshot_tree(app.root);
      if (c.error == nullptr) {
        EXPECT_EQ(after, before) << "a run turned away wrote into the directory";
        if (recover) {
          EXPECT_EQ(result.output, "updater: 另一个更新程序正在更新此软件，请等待它完成。\n");
        }
        continue;
      }
      std::vector<std::string> injected;
      for (const fault_harness::LoggedCall& call : fault_harness::read_fault_log(fault_log)) {
        if (call.injected) {
          injected.push_back(call.paths.front());
        }
      }
      EXPECT_EQ(injected, std::vector<std::string>{lock_file.string()})
          << test_support::read_file(fault_log) << result.output;
      const std::string reason = std::generic_category().message(c.number);
      const auto record = after.find("assets/update_error.txt");
      if (record == after.end()) {
        ADD_FAILURE() << "no failure record; the run said: " << result.output;
        continue;
      }
      EXPECT_NE(record->second.find(reason), std::string::npos) << record->second;
      EXPECT_NE(record->second.find(lock_file.string()), std::string::npos) << record->second;
      if (recover) {
        EXPECT_EQ(result.output, "updater: " + record->second + "\n");
      }
      after.erase(record);
      // Nothing else: the run stopped before its log, and no lock file was made.
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
