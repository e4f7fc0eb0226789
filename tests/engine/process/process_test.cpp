// Waiting for the main application, relaunching it and removing the update leftovers, where POSIX
// systems have their own ways: zombies, /proc, signals, descriptors and symbolic links. What every
// platform shares is in process_wait_test.cpp and cleanup_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "process/process_control.h"
#include "process/process_wait.h"
#include "process_test_support.h"
#include "test_support.h"

namespace {

using namespace process_tests;
using test_support::read_file;
using test_support::TempDir;
using test_support::WorkingFolder;
using test_support::write_file;
using updater::detail::ProcessWaitFacilities;

// A child process that sleeps, optionally under another command name; killed and reaped at the
// end of the scope unless the test reaped it already.
class Child {
 public:
  explicit Child(double seconds, const char* command_name = nullptr) {
    pid_ = fork();
    if (pid_ < 0) {
      throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
      if (command_name) {
        prctl(PR_SET_NAME, command_name, 0, 0, 0);
      }
      const auto nanoseconds = static_cast<long long>(seconds * 1e9);
      timespec pause{static_cast<time_t>(nanoseconds / 1000000000),
                     static_cast<long>(nanoseconds % 1000000000)};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      _exit(0);
    }
  }
  ~Child() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void reap() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  bool still_running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits until the child has exited without reaping it, so that it stays a zombie.
  void wait_until_zombie() const {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace

// ---- the platform pieces of the shared tests ------------------------------------------------

namespace process_tests {

// The command name looks like the end of a status line with a zombie state in it, which the
// reading of /proc must not take for the process's state.
struct SleepingProcess::Process {
  explicit Process(double seconds) : child(seconds, "x) Z (y") {}
  Child child;
};

SleepingProcess::SleepingProcess(double seconds) : process_(std::make_unique<Process>(seconds)) {}
SleepingProcess::~SleepingProcess() = default;
std::int64_t SleepingProcess::pid() const {
  return process_->child.pid();
}
bool SleepingProcess::still_running() const {
  return process_->child.still_running();
}

std::int64_t id_of_an_ended_process() {
  Child child(0);
  child.reap();
  return child.pid();
}

std::int64_t own_process_id() {
  return getpid();
}

std::vector<ProbeCase> probe_cases() {
  return {{"exists", 0, true},
          {"not_permitted", EPERM, true},
          {"no_such_process", ESRCH, false},
          {"other_os_error", EINVAL, false}};
}

}  // namespace process_tests

namespace {

// ---- wait_for_parent on POSIX ---------------------------------------------------------------

TEST(WaitForParent, ReturnsOnceAChildHasExitedAndBeenReaped) {
  for (const Query kind : {Query::system, Query::absent}) {
    Child child(0.3);
    std::thread reaper([&child] { child.reap(); });
    CountedFacilities counted;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(
        updater::detail::wait_for_parent_using(child.pid(), 10, {}, counted.make(kind)));
    const double elapsed = seconds_since(start);
    reaper.join();
    EXPECT_GE(elapsed, 0.2);
    EXPECT_LT(elapsed, 5.0);
    EXPECT_GE(counted.pauses, 1);
  }
}

// A zombie has exited and holds nothing: only its parent has not collected its status yet.
TEST(WaitForParent, ZombieCountsAsGone) {
  Child child(0);
  child.wait_until_zombie();
  CountedFacilities counted;
  EXPECT_NO_THROW(updater::detail::wait_for_parent_using(child.pid(), 10, {}, counted.make()));
  EXPECT_EQ(counted.queries, 1);
  EXPECT_EQ(counted.pauses, 0);
  EXPECT_NO_THROW(updater::wait_for_parent(child.pid(), 10));
}

// The real probe on a process of another user: kill(pid, 0) answers EPERM, and the wait goes on.
TEST(WaitForParent, ProbeKeepsWaitingForAnotherUsersProcess) {
  struct stat init_status {};
  if (getuid() != 0 || stat("/proc/1", &init_status) != 0 || init_status.st_uid != 0) {
    GTEST_SKIP() << "needs root and a process 1 owned by root";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setuid(65534) != 0) {
      _exit(3);
    }
    ProcessWaitFacilities facilities = updater::detail::system_process_facilities();
    facilities.query = nullptr;
    try {
      updater::detail::wait_for_parent_using(1, 1, {}, facilities);
      _exit(1);
    } catch (const updater::UpdateApplyError&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the wait ended early; 2: other error; 3: no setuid";
}

struct StatCase {
  const char* line;
  char state;  // 0: malformed
};

TEST(ProcessStateFromStat, TakesTheFieldAfterTheLastParenthesis) {
  const StatCase cases[] = {
      {"1234 (bash) S 1 1234 1234 0 -1", 'S'},
      {"77 (defunct) Z 1 77 77", 'Z'},
      {"88 (x) Z (y) S 1 88 88", 'S'},
      {"99 (a b)) R 1", 'R'},
      {"5 ()) D 1", 'D'},
      {"123 bash S 1", 0},
      {"123 (bash)", 0},
      {"123 (bash)\n", 0},
      {"", 0},
  };
  for (const StatCase& c : cases) {
    if (c.state == 0) {
      EXPECT_THROW(updater::detail::process_state_from_stat(c.line), std::runtime_error) << c.line;
    } else {
      EXPECT_EQ(updater::detail::process_state_from_stat(c.line), c.state) << c.line;
    }
  }
}

// ---- launch_application --------------------------------------------------------------------

// A descriptor opened without close-on-exec, as a careless library would leave it.
class LeakyDescriptor {
 public:
  LeakyDescriptor() {
    const int first = open("/dev/null", O_RDONLY);
    fd_ = fcntl(first, F_DUPFD, 100);
    close(first);
  }
  ~LeakyDescriptor() { close(fd_); }
  LeakyDescriptor(const LeakyDescriptor&) = delete;
  LeakyDescriptor& operator=(const LeakyDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::optional<std::string> wait_for_file(const fs::path& file, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    if (fs::exists(file)) {
      return read_file(file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Writes a script that records how it was started into `result.txt` in its working folder.
fs::path write_recording_script(const fs::path& folder, int watched_fd) {
  const fs::path script = folder / "run app.sh";
  std::ostringstream text;
  text << "#!/bin/sh\n"
       << "{\n"
       << "  pwd -P\n"
       << "  echo \"$#\"\n"
       << "  echo \"$0\"\n"
       << "  if [ -e /proc/$$/fd/" << watched_fd << " ]; then echo leaked; else echo closed; fi\n"
       << "} > result.tmp\n"
       << "mv result.tmp result.txt\n";
  write_file(script, text.str());
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return script;
}

TEST(LaunchApplication, StartsInItsOwnFolderWithoutArgumentsOrLeakedDescriptors) {
  for (const bool relative : {false, true}) {
    TempDir dir;
    const fs::path folder = dir / "app folder";
    fs::create_directories(folder);
    LeakyDescriptor leaky;
    ASSERT_GE(leaky.fd(), 100);
    const fs::path script = write_recording_script(folder, leaky.fd());
    if (relative) {
      WorkingFolder elsewhere(dir.path());
      updater::launch_application(fs::path("app folder") / "run app.sh");
    } else {
      updater::launch_application(script);
    }
    const std::optional<std::string> result = wait_for_file(folder / "result.txt", 10.0);
    ASSERT_TRUE(result.has_value()) << "the script did not run (relative: " << relative << ")";
    EXPECT_EQ(*result, folder.string() + "\n0\n" + script.string() + "\nclosed\n")
        << "relative: " << relative;
  }
}

// Restores an environment variable when it leaves the scope.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* saved = getenv(name)) {
      saved_ = saved;
    }
    setenv(name, value, 1);
  }
  ~EnvironmentVariable() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Ignores SIGPIPE and blocks SIGUSR2 the way a GUI toolkit leaves the updater, until the scope
// ends.
class ToolkitSignalSettings {
 public:
  ToolkitSignalSettings() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_action_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
  }
  ~ToolkitSignalSettings() {
    sigaction(SIGPIPE, &saved_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  ToolkitSignalSettings(const ToolkitSignalSettings&) = delete;
  ToolkitSignalSettings& operator=(const ToolkitSignalSettings&) = delete;

 private:
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
};

// Whether `signal` is set in a mask line of /proc/PID/status ("SigIgn:\t0000000000001000").
bool mask_has(const std::string& status, const std::string& field, int signal) {
  const std::size_t at = status.find(field + ":");
  if (at == std::string::npos) {
    throw std::runtime_error("no " + field + " in " + status);
  }
  const unsigned long long mask = std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
  return (mask >> (signal - 1)) & 1u;
}

// The application must start as from the user's shell: not with what the GUI toolkit changed in
// the updater (signals it ignores or blocks, variables it set).
TEST(LaunchApplication, StartsWithDefaultSignalsAndTheStartupEnvironment) {
  TempDir dir;
  EnvironmentVariable kept("UPDATER_TEST_STARTUP_VARIABLE", "from the start");
  updater::keep_startup_environment();
  EnvironmentVariable added("G_FILENAME_ENCODING", "@locale");
  ToolkitSignalSettings signals;
  // Perl, not the shell, which would unblock every signal at its start.
  const fs::path script = dir / "app.pl";
  write_file(script,
             "#!/usr/bin/perl\n"
             "open(my $out, '>', 'result.tmp') or die;\n"
             "print {$out} ($ENV{UPDATER_TEST_STARTUP_VARIABLE} // 'unset'), \"\\n\";\n"
             "print {$out} ($ENV{G_FILENAME_ENCODING} // 'unset'), \"\\n\";\n"
             "open(my $status, '<', '/proc/self/status') or die;\n"
             "print {$out} <$status>;\n"
             "close($out) or die;\n"
             "rename('result.tmp', 'result.txt') or die;\n");
  fs::permissions(script, fs::perms::owner_all);

  updater::launch_application(script);

  const std::optional<std::string> result = wait_for_file(dir / "result.txt", 10.0);
  ASSERT_TRUE(result.has_value()) << "the script did not run";
  EXPECT_TRUE(result->starts_with("from the start\nunset\n")) << *result;
  EXPECT_FALSE(mask_has(*result, "SigIgn", SIGPIPE)) << *result;
  EXPECT_FALSE(mask_has(*result, "SigBlk", SIGUSR2)) << *result;
}

TEST(LaunchApplication, UnstartableFileRaisesNamingIt) {
  TempDir dir;
  write_file(dir / "not executable.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "not executable.sh", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "a folder");
  for (const fs::path& path : {dir / "missing.exe", dir / "not executable.sh", dir / "a folder"}) {
    try {
      updater::launch_application(path);
      ADD_FAILURE() << "started " << path;
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
      EXPECT_TRUE(error.code()) << error.what();
    }
  }
}

// ---- cleanup_successful_update on POSIX -----------------------------------------------------

// A top folder that is a link is left in place with everything behind it.
TEST(Cleanup, BackupAndWorkRootsThatAreLinksStayWithWhatTheyLeadTo) {
  for (const char* root_name : {"update_backup", ".update_work"}) {
    InstallTree tree;
    const fs::path link = tree.assets / root_name;
    const fs::path target = tree.dir / "behind the link";
    write_file(target / "kept.txt", "kept");
    fs::remove_all(link);
    fs::create_directory_symlink(target, link);

    updater::cleanup_successful_update(tree.dir / "elsewhere.zip", tree.install);

    EXPECT_TRUE(fs::is_symlink(link)) << root_name;
    EXPECT_EQ(read_file(target / "kept.txt"), "kept") << root_name;
    EXPECT_FALSE(fs::exists(tree.cache)) << root_name;
  }
}

TEST(Cleanup, AnEmptyInstallDirectoryIsTheCurrentFolder) {
  InstallTree tree;
  write_file(tree.cache / "p.zip", "package");
  WorkingFolder inside(tree.install);
  updater::cleanup_successful_update("assets/update_cache/p.zip", "");
  tree.expect_leftovers_removed_and_install_kept();
}

}  // namespace
