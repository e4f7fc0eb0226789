// The update transaction under injected file-system failures: whichever call in the install
// directory fails, the update fails with that error's text and every installed file is as it was;
// a permission error on a rename is waited out, and given up on once the time is up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using fault_harness::FaultConfig;
using fault_harness::LoggedCall;
using fault_harness::read_fault_log;
using nlohmann::json;
using test_support::CommandResult;
using test_support::read_file;
using test_support::sha256_hex;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;

using Tree = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

const std::string JOURNAL = "assets/update_journal.json";

// The installed files as the user sees them (test_support::snapshot_installed).
Tree installed_files(const fs::path& install) {
  return test_support::snapshot_installed(install);
}

// The paths in which two trees differ, one per line; empty when they are equal. (The trees hold
// large binary files, which a plain comparison would print whole.)
std::string difference(const Tree& actual, const Tree& expected) {
  std::string lines;
  for (const auto& [path, content] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      lines += "  missing: " + path + "\n";
    } else if (found->second != content) {
      lines += "  changed: " + path + "\n";
    }
  }
  for (const auto& [path, content] : actual) {
    if (!expected.contains(path)) {
      lines += "  left behind: " + path + "\n";
    }
  }
  return lines;
}

std::string binary_content(unsigned seed, std::size_t size) {
  std::string content(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : content) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return content;
}

// A patch made by Debian's bsdiff, which the applier has to understand as it is.
std::string make_patch(const fs::path& scratch, const std::string& old_content,
                       const std::string& new_content) {
  write_file(scratch / "old", old_content);
  write_file(scratch / "new", new_content);
  const CommandResult result =
      test_support::run_command({"/usr/bin/bsdiff", (scratch / "old").string(),
                                 (scratch / "new").string(), (scratch / "patch").string()});
  if (result.exit_code != 0) {
    throw std::runtime_error("bsdiff failed: " + result.output);
  }
  return read_file(scratch / "patch");
}

std::string patched(std::string content, std::size_t at, const std::string& inserted) {
  content.replace(at, inserted.size(), inserted);
  content.insert(content.size() / 3, inserted);
  return content;
}

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
  }
  return status.st_ino;
}

bool is_removal(const std::string& op) {
  return op == "remove" || op == "unlink" || op == "unlinkat" || op == "rmdir";
}

// What one sweep saw.
struct SweepResult {
  unsigned long counted_calls = 0;  // in a run without injection
  unsigned long failed_runs = 0;    // injection points at which the update failed
  unsigned long first_success = 0;  // the N of the first run that succeeded despite its fault
};

class RollbackSweep : public ::testing::Test {
 protected:
  TempDir root;
  fs::path pristine = root / "pristine";
  fs::path install = root / "install";
  fs::path package = root / "update.zip";
  // The same update with a refused delete path after the two deletions: it always rolls back.
  fs::path refused_package = root / "refused.zip";
  fs::path log = root / "calls.log";
  Tree before;
  Tree after;

  // Two entries of every kind: replacing an installed file, patching one, creating one in a new
  // folder, deleting one; beside them files the update leaves alone, and the launch file.
  void SetUp() override {
    const std::string core = binary_content(1, 150000);
    const std::string helper = binary_content(2, 30000);
    before = {
        {"Ostrelle.exe", "launcher"},
        {"readme.txt", "old readme"},
        {"config/defaults.ini", "[old]\nvalue=1\n"},
        {"bin/core.dll", core},
        {"bin/helper.so", helper},
        {"old/obsolete.txt", "going away"},
        {"legacy.dat", "legacy data"},
        {"keep/untouched.txt", "left alone"},
        {"assets/theme.css", "body {}"},
    };
    for (const auto& [relative, content] : before) {
      write_file(pristine / relative, content);
    }

    after = before;
    after["readme.txt"] = "new readme";
    after["config/defaults.ini"] = "[new]\nvalue=2\nother=3\n";
    after["bin/core.dll"] = patched(core, 5000, "core patch");
    after["bin/helper.so"] = patched(helper, 100, "helper patch");
    after["plugins/extra/new.txt"] = "brand new";
    after["plugins/extra/more/deep.bin"] = binary_content(3, 4000);
    after.erase("old/obsolete.txt");
    after.erase("legacy.dat");

    const fs::path scratch = root / "scratch";
    const json manifest = {
        {"format", "varnel-delta-v1"},
        {"baseVersionCode", 7},
        {"files", json::array({
                      {{"path", "readme.txt"}, {"sha256", sha256_hex(after["readme.txt"])}},
                      {{"path", "config/defaults.ini"},
                       {"sha256", sha256_hex(after["config/defaults.ini"])}},
                      {{"path", "bin/core.dll"},
                       {"mode", "bsdiff"},
                       {"payload", "patches/core.dll.bsdiff"},
                       {"baseSha256", sha256_hex(core)},
                       {"sha256", sha256_hex(after["bin/core.dll"])}},
                      {{"path", "bin/helper.so"},
                       {"mode", "bsdiff"},
                       {"payload", "patches/helper.so.bsdiff"},
                       {"sha256", sha256_hex(after["bin/helper.so"])}},
                      {{"path", "plugins/extra/new.txt"},
                       {"sha256", sha256_hex(after["plugins/extra/new.txt"])}},
                      {{"path", "plugins/extra/more/deep.bin"},
                       {"sha256", sha256_hex(after["plugins/extra/more/deep.bin"])}},
                  })},
        {"delete", json::array({"old/obsolete.txt", "legacy.dat"})},
    };
    const std::map<std::string, std::string> payloads = {
        {"files/readme.txt", after["readme.txt"]},
        {"files/config/defaults.ini", after["config/defaults.ini"]},
        {"patches/core.dll.bsdiff", make_patch(scratch, core, after["bin/core.dll"])},
        {"patches/helper.so.bsdiff", make_patch(scratch, helper, after["bin/helper.so"])},
        {"files/plugins/extra/new.txt", after["plugins/extra/new.txt"]},
        {"files/plugins/extra/more/deep.bin", after["plugins/extra/more/deep.bin"]}};
    test_support::make_package(package, manifest.dump(), payloads);
    json refused = manifest;
    refused["delete"].push_back("C:/x.dll");
    test_support::make_package(refused_package, refused.dump(), payloads);
  }

  // Puts the installation back as it was before any run.
  void restore() {
    fs::remove_all(install);
    fs::copy(pristine, install, fs::copy_options::recursive);
    fs::remove(log);
  }

  // Runs the update. Confined to one core, it stages the entries one after another on its own
  // thread, so that its calls come in the same order in every run; on every core, the staging
  // jobs run side by side and their calls interleave differently from run to run.
  CommandResult apply(FaultConfig faults, bool one_core = true) {
    return apply_package(package, faults, one_core);
  }

  CommandResult apply_package(const fs::path& applied, FaultConfig faults, bool one_core = true) {
    faults.dir = install;
    faults.log = log;
    std::vector<std::string> command{APPLY_DRIVER, applied.string(), install.string(), "7"};
    if (one_core) {
      command.insert(command.begin(), {"taskset", "-c", "0"});
    }
    return fault_harness::run_with_faults(FAULT_INJECT_LIBRARY, faults, command);
  }

  std::string launch_line() const { return (install / "Ostrelle.exe").string() + "\n"; }

  // Fails the update at each counted call in turn, with `error` on the calls that `ops` names
  // (all when empty). Every failed run must carry the error's text and leave every installed
  // file as it was; a run that succeeds despite its fault may only have lost a clean-up call.
  // With `one_core` false the calls of parallel staging come in another order in every run: the
  // N-th call is then only required to be the injected one.
  SweepResult sweep(const std::string& error_name, int error, const std::string& ops,
                    bool one_core = true) {
    SweepResult result;
    restore();
    FaultConfig counting;
    counting.ops = ops;
    const CommandResult clean = apply(counting, one_core);
    EXPECT_EQ(clean.exit_code, 0) << clean.output;
    EXPECT_EQ(clean.output, launch_line());
    EXPECT_EQ(difference(installed_files(install), after), "");
    const std::vector<LoggedCall> counted = read_fault_log(log);
    result.counted_calls = counted.size();
    EXPECT_GT(result.counted_calls, 0u);

    const std::string error_text = std::strerror(error);
    for (unsigned long n = 1; n <= result.counted_calls; ++n) {
      restore();
      FaultConfig faults;
      faults.nth = n;
      faults.error = error_name;
      faults.ops = ops;
      const CommandResult run = apply(faults, one_core);
      const std::vector<LoggedCall> calls = read_fault_log(log);
      // The same calls in the same order as the counting run, up to the injected one. (Threads
      // that count calls at once may log them out of order: the injected one is found by its
      // number.)
      const auto injected_call =
          std::find_if(calls.begin(), calls.end(),
                       [&](const LoggedCall& call) { return call.number == n && call.injected; });
      if (!one_core && injected_call == calls.end() && calls.size() < n) {
        // Two jobs creating the same parent folder at once make one call more or fewer (the
        // loser's mkdir finds the folder there): this run made fewer than n calls, and with
        // nothing injected it must simply succeed.
        EXPECT_EQ(run.exit_code, 0) << "call " << n << " not reached: " << run.output;
        EXPECT_EQ(difference(installed_files(install), after), "") << "call " << n;
        continue;
      }
      if (injected_call == calls.end() ||
          (one_core && (calls.size() < n || calls[n - 1].op != counted[n - 1].op))) {
        ADD_FAILURE() << "call " << n << " differs from the counting run; " << run.output;
        return result;
      }
      const LoggedCall& injected = *injected_call;
      const std::string where =
          "call " + std::to_string(n) + " (" + injected.op + " " + injected.paths[0] + "): ";

      if (run.exit_code == 1) {
        ++result.failed_runs;
        EXPECT_NE(run.output.find(error_text), std::string::npos)
            << where << "the message does not carry the error: " << run.output;
        EXPECT_EQ(difference(installed_files(install), before), "") << where << "not rolled back";
      } else if (run.exit_code == 0) {
        if (result.first_success == 0) {
          result.first_success = n;
        }
        const std::string work_root = (install / "assets/.update_work").string();
        const bool clean_up_removal =
            is_removal(injected.op) &&
            (injected.paths[0] == work_root || injected.paths[0].starts_with(work_root + "/"));
        // The journal's removal is the commit; writing that removal through may fail without
        // undoing the update (a journal that comes back after a power cut undoes it then).
        const auto before_injected =
            std::find_if(calls.begin(), calls.end(),
                         [&](const LoggedCall& call) { return call.number == n - 1; });
        const bool commit_flush = injected.op == "fsync" && before_injected != calls.end() &&
                                  is_removal(before_injected->op) &&
                                  before_injected->paths[0] == (install / JOURNAL).string();
        EXPECT_TRUE(clean_up_removal || commit_flush)
            << where << "the update succeeded despite this failure";
        EXPECT_EQ(run.output, launch_line()) << where;
        EXPECT_EQ(difference(installed_files(install), after), "") << where;
      } else {
        ADD_FAILURE() << where << "exit status " << run.exit_code << ": " << run.output;
      }
    }
    return result;
  }
};

TEST_F(RollbackSweep, AnInputOutputErrorAtAnyCallRollsBackCompletely) {
  const SweepResult result = sweep("EIO", EIO, "");
  std::cout << "[ figures  ] EIO: " << result.counted_calls
            << " counted calls in the install directory; injection points before the first "
               "successful run: "
            << (result.first_success == 0 ? result.counted_calls : result.first_success - 1)
            << "; runs that failed and were rolled back: " << result.failed_runs << "\n";
  EXPECT_GT(result.failed_runs, 0u);
}

// The same with the staging jobs running side by side: a failure in any of them, whichever runs
// first, fails the update before an installed file changes.
TEST_F(RollbackSweep, AnInputOutputErrorWhileStagingOnEveryCoreRollsBackCompletely) {
  const SweepResult result = sweep("EIO", EIO, "", false);
  std::cout << "[ figures  ] EIO, every core: " << result.counted_calls
            << " counted calls; runs that failed and were rolled back: " << result.failed_runs
            << "\n";
  EXPECT_GT(result.failed_runs, 0u);
}

// Running out of space can only happen where something is created or written (a hard link
// creates a name).
TEST_F(RollbackSweep, RunningOutOfSpaceAtAnyWriteLosesNothing) {
  const SweepResult result = sweep(
      "ENOSPC", ENOSPC,
      "open,openat,creat,fopen,write,writev,pwrite,fwrite,sendfile,copy_file_range,mkdir,mkdirat,"
      "ftruncate,truncate,close,fclose,link,linkat");
  std::cout << "[ figures  ] ENOSPC: " << result.counted_calls
            << " counted writes and creations; runs that failed and were rolled back: "
            << result.failed_runs << "\n";
  EXPECT_GT(result.failed_runs, 0u);
}

// What a failure inside the rollback may leave: a file whose restore failed keeps what the update
// gave it (or stays deleted), whole. Returns the paths that hold anything else, one per line.
std::string half_restored(const Tree& actual, const Tree& before, const Tree& after) {
  std::string lines;
  for (const auto& [path, content] : actual) {
    const auto old_content = before.find(path);
    const auto new_content = after.find(path);
    const bool old_whole = old_content != before.end() && old_content->second == content;
    const bool new_whole = new_content != after.end() && new_content->second == content;
    if (!old_whole && !new_whole) {
      lines += "  neither old nor new: " + path + "\n";
    }
  }
  for (const auto& [path, content] : before) {
    if (after.contains(path) && !actual.contains(path)) {
      lines += "  lost: " + path + "\n";
    }
  }
  return lines;
}

// The rollback writes each backup to a new file beside its target and renames it over the
// target, so whichever of its calls fails, no installed file is left half written and no copy is
// left beside it; the rollback goes on with the other files.
TEST_F(RollbackSweep, AFailureInsideTheRollbackNeverLeavesAHalfWrittenFile) {
  restore();
  const CommandResult clean = apply_package(refused_package, FaultConfig{});
  ASSERT_EQ(clean.exit_code, 1) << clean.output;
  ASSERT_EQ(clean.output, "更新清单包含不安全路径：C:/x.dll\n");
  ASSERT_EQ(difference(installed_files(install), before), "");
  const unsigned long counted_calls = read_fault_log(log).size();

  unsigned long faults_in_restores = 0;
  for (unsigned long n = 1; n <= counted_calls; ++n) {
    restore();
    FaultConfig faults;
    faults.nth = n;
    faults.error = "EIO";
    const CommandResult run = apply_package(refused_package, faults);
    const std::vector<LoggedCall> calls = read_fault_log(log);
    ASSERT_GE(calls.size(), n) << "call " << n << ": " << run.output;
    const LoggedCall& injected = calls[n - 1];
    const std::string where =
        "call " + std::to_string(n) + " (" + injected.op + " " + injected.paths.back() + "): ";
    if (injected.paths.back().find(".update_restore_") != std::string::npos) {
      ++faults_in_restores;
    }
    EXPECT_EQ(run.exit_code, 1) << where << run.output;
    // The journal stays when a path could not be put back (or the rollback's own writing
    // through failed), and the next start then brings back the rest.
    Tree left = installed_files(install);
    const bool journal_left = left.erase(JOURNAL) == 1;
    EXPECT_EQ(half_restored(left, before, after), "") << where;
    if (difference(left, before) != "") {
      EXPECT_TRUE(journal_left) << where << "a path was not put back, and no journal says so";
    }
    if (journal_left) {
      const CommandResult recovery =
          test_support::run_command({RUN_DRIVER, "--recover", install.string()});
      EXPECT_EQ(recovery.output, "recovered\n") << where;
      EXPECT_EQ(difference(installed_files(install), before), "") << where << "after recovery";
    }
  }
  std::cout << "[ figures  ] " << counted_calls << " counted calls up to the end of the rollback; "
            << faults_in_restores << " of them on the copies that restore a file\n";
  EXPECT_GT(faults_in_restores, 0u) << "no failure reached the rollback's restores";
}

// Backups are hard links to the installed files. Where the volume refuses links, each backup is
// a copy instead and the update goes through; any other failure of a link fails the update,
// which then puts everything back.
TEST_F(RollbackSweep, ARefusedHardLinkFallsBackToACopy) {
  struct Case {
    std::string error_name;
    int error;
    bool falls_back;
  };
  const std::vector<Case> cases = {
      {"EXDEV", EXDEV, true},     {"EPERM", EPERM, true}, {"EMLINK", EMLINK, true},
      {"ENOTSUP", ENOTSUP, true}, {"EIO", EIO, false},    {"EACCES", EACCES, false},
      {"ENOSPC", ENOSPC, false},
  };
  for (const Case& c : cases) {
    restore();
    FaultConfig faults;
    faults.nth = 1;
    faults.count = 1000000;
    faults.error = c.error_name;
    faults.ops = "link,linkat";
    const CommandResult run = apply(faults);
    const std::vector<LoggedCall> links = read_fault_log(log);
    EXPECT_FALSE(links.empty()) << c.error_name << ": no link was attempted";
    if (!c.falls_back) {
      EXPECT_EQ(run.exit_code, 1) << c.error_name << ": " << run.output;
      EXPECT_NE(run.output.find(std::strerror(c.error)), std::string::npos)
          << c.error_name << ": " << run.output;
      EXPECT_EQ(difference(installed_files(install), before), "") << c.error_name;
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << c.error_name << ": " << run.output;
    EXPECT_EQ(difference(installed_files(install), after), "") << c.error_name;
    // Every replaced or deleted file has its old content in the backup folder, as a file of its
    // own: nothing links it to what is installed now.
    Tree backups;
    for (const auto& [relative, content] : snapshot_tree(install / "assets/update_backup")) {
      backups[relative.substr(relative.find('/') + 1)] = content;
    }
    for (const std::string relative : {"readme.txt", "config/defaults.ini", "bin/core.dll",
                                       "bin/helper.so", "old/obsolete.txt", "legacy.dat"}) {
      EXPECT_EQ(backups[relative], before[relative]) << c.error_name << ": " << relative;
    }
    EXPECT_EQ(backups.size(), 6u) << c.error_name;
  }
}

// Without a refusal every backup is a further name of the file that was installed: it costs no
// space, and holds the content and permission bits from before the update.
TEST_F(RollbackSweep, BackupsAreLinksToTheFilesThatWereInstalled) {
  restore();
  fs::permissions(install / "bin/core.dll", fs::perms::owner_exec, fs::perm_options::add);
  const fs::perms core_perms = fs::status(install / "bin/core.dll").permissions();
  std::map<std::string, ino_t> inode;
  for (const std::string relative : {"readme.txt", "bin/core.dll", "legacy.dat"}) {
    inode[relative] = inode_of(install / relative);
  }
  const CommandResult run = apply({});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<fs::path> folders(fs::directory_iterator(install / "assets/update_backup"), {});
  ASSERT_EQ(folders.size(), 1u);
  for (const auto& [relative, number] : inode) {
    EXPECT_EQ(inode_of(folders[0] / relative), number) << relative;
    EXPECT_EQ(read_file(folders[0] / relative), before[relative]) << relative;
  }
  EXPECT_EQ(fs::status(folders[0] / "bin/core.dll").permissions(), core_perms);
}

// A file that is locked for a moment (a permission error on the rename) is waited out: the update
// retries every quarter of a second and then goes on as if nothing had happened.
TEST_F(RollbackSweep, APermissionErrorOnTheFirstRenamesIsWaitedOut) {
  const unsigned long refusals = 3;
  // The first rename over an installed file comes after the one that puts the journal in place.
  restore();
  FaultConfig counting;
  counting.ops = "rename";
  ASSERT_EQ(apply(counting).exit_code, 0);
  const std::vector<LoggedCall> renames = read_fault_log(log);
  // (Staging renames each patched file into the staging folder before that: those are not waited
  // out, since nothing but this run ever holds them.)
  const auto journal = std::find_if(renames.begin(), renames.end(), [&](const LoggedCall& call) {
    return call.paths.back().ends_with(JOURNAL);
  });
  ASSERT_NE(journal, renames.end());
  const auto first = std::find_if(journal, renames.end(), [&](const LoggedCall& call) {
    return !call.paths.back().ends_with(JOURNAL);
  });
  ASSERT_NE(first, renames.end());
  const unsigned long skipped = static_cast<unsigned long>(first - renames.begin());
  restore();
  FaultConfig faults;
  faults.nth = skipped + 1;
  faults.count = refusals;
  faults.error = "EACCES";
  faults.ops = "rename";
  const Clock::time_point start = Clock::now();
  const CommandResult run = apply(faults);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "[ figures  ] " << refusals << " refused renames waited out in " << seconds
            << " s\n";

  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, launch_line());
  EXPECT_EQ(difference(installed_files(install), after), "");
  // The refused renames are attempts on the same file, followed by the one that went through.
  std::vector<LoggedCall> calls = read_fault_log(log);
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(skipped));
  ASSERT_GT(calls.size(), refusals);
  for (unsigned long i = 0; i <= refusals; ++i) {
    EXPECT_EQ(calls[i].injected, i < refusals);
    EXPECT_EQ(calls[i].paths, calls[0].paths);
  }
  EXPECT_GE(seconds, 0.25 * refusals) << "no pause between the attempts";
}

// The rollback waits out a file that is locked for a moment as the update itself does: a restore
// that is refused a few times, or the removal of a file the update created, still goes through,
// and every installed file is as it was. (On Windows a scanner holds a freshly written file this
// way; with one attempt per file, such a file kept its new content after a failed update.)
TEST_F(RollbackSweep, TheRollbackWaitsOutAPermissionErrorAsTheUpdateDoes) {
  struct Case {
    std::string name;
    std::string ops;
    std::string path_holds;  // the first such call on a path that holds this is refused
  };
  const std::vector<Case> cases = {
      {"restore of a replaced file", "rename", ".update_restore_"},
      {"removal of a created file", "unlink,unlinkat,remove", "plugins/extra/new.txt"},
  };
  const unsigned long refusals = 3;
  for (const Case& c : cases) {
    restore();
    FaultConfig counting;
    counting.ops = c.ops;
    const CommandResult clean = apply_package(refused_package, counting);
    ASSERT_EQ(clean.exit_code, 1) << c.name << ": " << clean.output;
    const std::vector<LoggedCall> counted = read_fault_log(log);
    const auto first = std::find_if(counted.begin(), counted.end(), [&](const LoggedCall& call) {
      return std::any_of(call.paths.begin(), call.paths.end(), [&](const std::string& path) {
        return path.find(c.path_holds) != std::string::npos;
      });
    });
    ASSERT_NE(first, counted.end()) << c.name << ": the rollback made no such call";

    restore();
    FaultConfig faults;
    faults.nth = static_cast<unsigned long>(first - counted.begin()) + 1;
    faults.count = refusals;
    faults.error = "EACCES";
    faults.ops = c.ops;
    const CommandResult run = apply_package(refused_package, faults);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.output, "更新清单包含不安全路径：C:/x.dll\n") << c.name;
    EXPECT_EQ(difference(installed_files(install), before), "") << c.name;
    const std::vector<LoggedCall> calls = read_fault_log(log);
    const auto injected = std::count_if(calls.begin(), calls.end(),
                                        [](const LoggedCall& call) { return call.injected; });
    EXPECT_EQ(injected, static_cast<long>(refusals)) << c.name;
  }
}

// A change that failed for good changed nothing, and the rollback leaves its path alone: it puts
// back the changes made before it and closes the journal, so that the next start finds nothing to
// recover. (On Windows such a file is held by another program; restoring it would wait for that
// program as long again, fail, and leave the journal behind.) Every call of the kind on the
// failing path's folder is refused, and the wait is cut to 1 s.
TEST_F(RollbackSweep, AChangeThatFailedForGoodIsLeftAloneByTheRollback) {
  struct Case {
    std::string name;
    std::string folder;  // every call of `ops` in it is refused
    std::string ops;
  };
  const std::vector<Case> cases = {
      {"rename over bin/core.dll", "bin", "rename"},
      {"removal of old/obsolete.txt", "old", "unlink,unlinkat,remove"},
  };
  for (const Case& c : cases) {
    restore();
    FaultConfig faults;
    faults.dir = install / c.folder;
    faults.log = log;
    faults.nth = 1;
    faults.count = 1000000;
    faults.error = "EACCES";
    faults.ops = c.ops;
    const Clock::time_point start = Clock::now();
    const CommandResult run = fault_harness::run_with_faults(
        FAULT_INJECT_LIBRARY, faults,
        {APPLY_DRIVER, package.string(), install.string(), "7", "wait=1"});
    std::cout << "[ figures  ] " << c.name << " refused for good: the update failed after "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";

    EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(std::strerror(EACCES)), std::string::npos)
        << c.name << ": " << run.output;
    EXPECT_EQ(difference(installed_files(install), before), "") << c.name;
    // Only the failed change's own attempts: nothing of the rollback on that path.
    const std::vector<LoggedCall> calls = read_fault_log(log);
    ASSERT_FALSE(calls.empty()) << c.name;
    for (const LoggedCall& call : calls) {
      EXPECT_EQ(call.paths, calls[0].paths) << c.name << ": call " << call.number;
    }
  }
}

// The retrying rename on its own: a permission error is retried until the time-out (at least
// 1 s) has passed and then passes on; any other error passes on at the first attempt.
TEST_F(RollbackSweep, TheRetryingRenameGivesUpWhenTheTimeIsUp) {
  struct Case {
    std::string error_name;
    int error;
    std::string timeout;
    double least_seconds;
    unsigned long least_attempts;
    unsigned long most_attempts;  // a pause of 0.25 s between attempts bounds their number
  };
  const std::vector<Case> cases = {
      {"EACCES", EACCES, "1.0", 1.0, 2, 6}, {"EACCES", EACCES, "0", 1.0, 2, 6},
      {"EACCES", EACCES, "-5", 1.0, 2, 6},  {"EIO", EIO, "1.0", 0.0, 1, 1},
      {"ENOENT", ENOENT, "60", 0.0, 1, 1},
  };
  for (const Case& c : cases) {
    const std::string name = c.error_name + " timeout " + c.timeout;
    fs::remove_all(install);
    write_file(install / "staged", "new content");
    write_file(install / "target", "old content");
    fs::remove(log);
    FaultConfig faults;
    faults.dir = install;
    faults.log = log;
    faults.nth = 1;
    faults.count = 1000000;
    faults.error = c.error_name;
    faults.ops = "rename";
    const Clock::time_point start = Clock::now();
    const CommandResult run = fault_harness::run_with_faults(
        FAULT_INJECT_LIBRARY, faults,
        {REPLACE_DRIVER, (install / "staged").string(), (install / "target").string(), c.timeout});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const unsigned long attempts = read_fault_log(log).size();
    std::cout << "[ figures  ] " << name << ": gave up after " << seconds << " s and " << attempts
              << " attempts\n";

    EXPECT_EQ(run.exit_code, 1) << name << ": " << run.output;
    EXPECT_NE(run.output.find(std::strerror(c.error)), std::string::npos)
        << name << ": " << run.output;
    EXPECT_GE(seconds, c.least_seconds) << name;
    EXPECT_GE(attempts, c.least_attempts) << name;
    EXPECT_LE(attempts, c.most_attempts) << name;
    EXPECT_EQ(snapshot_tree(install), (Tree{{"staged", "new content"}, {"target", "old content"}}))
        << name;
  }
}

// ---- Runs cut off ------------------------------------------------------------------------------

// The installation with each file's permission bits beside its content: what a user would find,
// run bits included.
Tree installed_with_modes(const fs::path& install) {
  Tree tree = installed_files(install);
  for (auto& [relative, content] : tree) {
    const auto bits = static_cast<unsigned>(fs::symlink_status(install / relative).permissions());
    content = "mode " + std::to_string(bits) + "\n" + content;
  }
  return tree;
}

// The mixed update run the way the updater runs it (lock, recovery, transaction, clean-up), cut
// off with SIGKILL at chosen calls.
class CutOffRun : public RollbackSweep {
 protected:
  Tree old_release;
  Tree new_release;

  void SetUp() override {
    RollbackSweep::SetUp();
    // Programs with their run bits, and the user's own data, which no run may touch.
    for (const std::string relative : {"Ostrelle.exe", "bin/core.dll"}) {
      fs::permissions(pristine / relative, fs::perms::owner_exec | fs::perms::group_exec,
                      fs::perm_options::add);
    }
    write_file(pristine / "assets/config.json", "{\"theme\": \"dark\"}");
    restore();
    old_release = installed_with_modes(install);
    ASSERT_EQ(run({}, {package.string(), install.string(), "7"}).exit_code, 0);
    new_release = installed_with_modes(install);
    ASSERT_EQ(difference(new_release, old_release).empty(), false);
    EXPECT_TRUE(new_release.contains("assets/config.json"));
  }

  // run_driver with `arguments`, on one core so that its calls come in the same order every time.
  CommandResult run(FaultConfig faults, const std::vector<std::string>& arguments) {
    faults.dir = install;
    faults.log = log;
    std::vector<std::string> command{"taskset", "-c", "0", RUN_DRIVER};
    command.insert(command.end(), arguments.begin(), arguments.end());
    fs::remove(log);
    return fault_harness::run_with_faults(FAULT_INJECT_LIBRARY, faults, command);
  }

  std::vector<std::string> update_arguments() const {
    return {package.string(), install.string(), "7"};
  }

  // Which release `tree` is: "old", "new", or "mixed".
  std::string release_of(const Tree& tree) const {
    return tree == old_release ? "old" : tree == new_release ? "new" : "mixed";
  }
};

constexpr int KILLED = 128 + 9;

// Killed just before and just after each call that changes something in the install directory,
// then started again with the same package: the installation ends as the new release, byte for
// byte, run bits and the user's data included, and no journal is left.
TEST_F(CutOffRun, EveryKillPointEndsAsTheNewReleaseAfterTheNextStart) {
  restore();
  ASSERT_EQ(run({}, update_arguments()).exit_code, 0);
  const unsigned long calls = read_fault_log(log).size();

  std::map<std::string, unsigned long> outcomes;
  unsigned long mixed_when_killed = 0;
  for (unsigned long n = 1; n <= calls; ++n) {
    for (const std::string when : {"before", "after"}) {
      restore();
      FaultConfig kill;
      kill.nth = n;
      kill.kill = when;
      const CommandResult killed = run(kill, update_arguments());
      const std::vector<LoggedCall> logged = read_fault_log(log);
      const std::string where =
          "killed " + when + " call " + std::to_string(n) + " (" +
          (logged.size() >= n ? logged[n - 1].op + " " + logged[n - 1].paths.back()
                              : "not reached") +
          "): ";
      ASSERT_EQ(killed.exit_code, KILLED) << where << killed.output;
      const std::string when_killed = release_of(installed_with_modes(install));
      mixed_when_killed += when_killed == "mixed";

      const CommandResult restart = run({}, update_arguments());
      const Tree final_tree = installed_with_modes(install);
      EXPECT_EQ(difference(final_tree, new_release), "") << where << restart.output;
      if (restart.exit_code == 0) {
        ++outcomes["updated by the restart"];
      } else {
        // Only a run that had committed may leave nothing for the restart to do: the package's
        // base is then no longer installed.
        EXPECT_EQ(when_killed, "new") << where << restart.output;
        ++outcomes["already updated, the restart refused the package"];
      }
    }
  }
  std::cout << "[ figures  ] " << 2 * calls << " kill points (" << calls
            << " calls, before and after each); mixed installations when killed: "
            << mixed_when_killed << "; after the restart:";
  for (const auto& [outcome, count] : outcomes) {
    std::cout << " " << outcome << " " << count << ";";
  }
  std::cout << " mixed 0 unless a failure is listed above\n";
  EXPECT_GT(mixed_when_killed, 0u) << "no kill point fell between two changes";
}

// The recovery itself cut off at each of its calls: the next recovery finishes it (the old
// release, exactly), and the update then goes through.
TEST_F(CutOffRun, ARecoveryCutOffIsFinishedByTheNextStart) {
  // The run cut off where the most is to undo: every change made, just before the commit.
  restore();
  ASSERT_EQ(run({}, update_arguments()).exit_code, 0);
  const std::vector<LoggedCall> update_calls = read_fault_log(log);
  const auto commit = std::find_if(update_calls.begin(), update_calls.end(), [&](const auto& c) {
    return is_removal(c.op) && c.paths[0] == (install / JOURNAL).string();
  });
  ASSERT_NE(commit, update_calls.end());
  FaultConfig before_commit;
  before_commit.nth = commit->number;
  before_commit.kill = "before";
  const auto interrupt = [&] {
    restore();
    ASSERT_EQ(run(before_commit, update_arguments()).exit_code, KILLED);
    ASSERT_TRUE(fs::exists(install / JOURNAL));
    ASSERT_EQ(release_of(installed_with_modes(install)), "mixed");
  };

  interrupt();
  const CommandResult recovery = run({}, {"--recover", install.string()});
  ASSERT_EQ(recovery.output, "recovered\n");
  ASSERT_EQ(difference(installed_with_modes(install), old_release), "");
  const unsigned long calls = read_fault_log(log).size();

  for (unsigned long n = 1; n <= calls; ++n) {
    for (const std::string when : {"before", "after"}) {
      interrupt();
      FaultConfig kill;
      kill.nth = n;
      kill.kill = when;
      const CommandResult killed = run(kill, {"--recover", install.string()});
      const std::vector<LoggedCall> logged = read_fault_log(log);
      const std::string where =
          "recovery killed " + when + " call " + std::to_string(n) + " (" +
          (logged.size() >= n ? logged[n - 1].op + " " + logged[n - 1].paths.back()
                              : "not reached") +
          "): ";
      ASSERT_EQ(killed.exit_code, KILLED) << where << killed.output;

      const CommandResult again = run({}, {"--recover", install.string()});
      EXPECT_EQ(again.exit_code, 0) << where << again.output;
      EXPECT_EQ(difference(installed_with_modes(install), old_release), "") << where;
      const CommandResult update = run({}, update_arguments());
      EXPECT_EQ(update.exit_code, 0) << where << update.output;
      EXPECT_EQ(difference(installed_with_modes(install), new_release), "") << where;
    }
  }
  std::cout << "[ figures  ] recovery of a run cut off before its commit: " << calls << " calls, "
            << 2 * calls << " kill points, each finished by the next start\n";
}

// ---- Writing through to the disk ---------------------------------------------------------------

bool writes_data(const std::string& op) {
  static const std::set<std::string> ops = {
      "open",   "openat",          "creat",    "fopen",     "write",    "writev", "pwrite",
      "fwrite", "copy_file_range", "sendfile", "ftruncate", "truncate", "close",  "fclose"};
  return ops.contains(op);
}

bool flushes(const LoggedCall& call, const std::string& path) {
  return (call.op == "fsync" || call.op == "fdatasync") && call.paths[0] == path;
}

// What a power cut may not undo once a rename has made it visible: every file renamed over an
// installed path (and the journal) has its content on disk first, by its own flush or a flush of
// the whole volume after its last write; the journal is on disk, its folder included, before the
// first installed path changes; every folder whose entries changed is on disk before the journal
// goes (by its own flush or one of the whole volume). (Permission bits and timestamps are the file
// system's metadata, which its journal orders with the rename.)
TEST_F(CutOffRun, EveryRenameIsPrecededByAFlushOfItsSourceAndTheJournalByItsOwn) {
  restore();
  ASSERT_EQ(run({}, update_arguments()).exit_code, 0);
  const std::vector<LoggedCall> calls = read_fault_log(log);
  const std::string journal = (install / JOURNAL).string();
  const std::string assets = (install / "assets").string();
  const auto own_file = [&](const std::string& path) {
    return path.starts_with(assets + "/.update_work") ||
           path.starts_with(assets + "/update_backup") || path.starts_with(assets + "/.update_") ||
           path == journal || path == assets;
  };

  std::map<std::string, std::size_t> last_write;  // path -> index of its last data write
  std::size_t last_volume_flush = SIZE_MAX;
  std::size_t journal_in_place = SIZE_MAX;
  std::size_t journal_folder_flushed = SIZE_MAX;
  std::size_t first_installed_change = SIZE_MAX;
  std::size_t commit = SIZE_MAX;
  std::vector<std::pair<std::size_t, std::string>> changed_folders;  // (index, folder)
  unsigned long renames = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const LoggedCall& call = calls[i];
    const std::string& path = call.paths.back();
    if (writes_data(call.op)) {
      last_write[call.paths[0]] = i;
    }
    if (call.op == "syncfs") {
      last_volume_flush = i;
    }
    if (journal_in_place != SIZE_MAX && journal_folder_flushed == SIZE_MAX &&
        flushes(call, assets)) {
      journal_folder_flushed = i;
    }
    if (call.op == "rename") {
      const std::string& source = call.paths[0];
      const bool flushed_alone =
          std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(last_write[source]),
                      calls.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const LoggedCall& earlier) { return flushes(earlier, source); });
      const bool flushed_with_volume =
          last_volume_flush != SIZE_MAX && last_volume_flush > last_write[source];
      if (path == journal || !own_file(path)) {
        ++renames;
        EXPECT_TRUE(flushed_alone || flushed_with_volume)
            << "call " << call.number << ": " << source << " renamed over " << path
            << " before its content was written through";
      }
      if (path == journal) {
        journal_in_place = i;
      }
    }
    // Up to the commit: the clean-up after it only removes the updater's leftovers.
    const bool changes_installed =
        commit == SIZE_MAX && (call.op == "rename" || is_removal(call.op) || call.op == "mkdir") &&
        !own_file(path);
    if (changes_installed) {
      first_installed_change = std::min(first_installed_change, i);
      changed_folders.emplace_back(i, fs::path(path).parent_path().string());
    }
    if (is_removal(call.op) && call.paths[0] == journal) {
      commit = i;
    }
  }
  ASSERT_NE(journal_in_place, SIZE_MAX) << "no journal was put in place";
  ASSERT_NE(first_installed_change, SIZE_MAX);
  ASSERT_NE(commit, SIZE_MAX) << "the journal was never removed";
  EXPECT_LT(journal_in_place, first_installed_change);
  EXPECT_LT(journal_folder_flushed, first_installed_change)
      << "the journal's folder was not written through before the first installed path changed";
  for (const auto& [index, folder] : changed_folders) {
    const bool flushed = std::any_of(
        calls.begin() + static_cast<std::ptrdiff_t>(index),
        calls.begin() + static_cast<std::ptrdiff_t>(commit),
        [&](const LoggedCall& call) { return flushes(call, folder) || call.op == "syncfs"; });
    EXPECT_TRUE(flushed) << "call " << calls[index].number << " changed " << folder
                         << ", which was not written through before the commit";
  }
  std::cout << "[ figures  ] " << renames << " renames over installed paths and the journal, "
            << changed_folders.size() << " changes to installed folders, all written through\n";
}

// The failure record, which support asks for after a failed run, survives a power cut that
// follows: its content is on disk before it takes the record's name, and that name is on disk
// before the run ends.
TEST_F(CutOffRun, TheFailureRecordIsWrittenThroughBeforeItTakesItsNameAndAfter) {
  restore();
  const std::string record = (install / "assets/update_error.txt").string();
  const std::string assets = (install / "assets").string();
  ASSERT_EQ(run({}, {"--record", install.string(), "基础文件校验失败：bin/core.dll"}).exit_code, 0);
  EXPECT_EQ(read_file(record), "基础文件校验失败：bin/core.dll");
  const std::vector<LoggedCall> calls = read_fault_log(log);
  const auto rename = std::find_if(calls.begin(), calls.end(), [&](const LoggedCall& call) {
    return call.op == "rename" && call.paths.back() == record;
  });
  ASSERT_NE(rename, calls.end()) << "the record was not renamed into place";
  const std::string fresh = rename->paths[0];
  const auto last_write =
      std::find_if(std::make_reverse_iterator(rename), calls.rend(), [&](const LoggedCall& call) {
        return writes_data(call.op) && call.paths[0] == fresh && call.op != "close";
      });
  ASSERT_NE(last_write, calls.rend()) << "no write of " << fresh;
  EXPECT_TRUE(std::any_of(last_write.base(), rename,
                          [&](const LoggedCall& call) { return flushes(call, fresh); }))
      << fresh << " renamed over the record before its content was written through";
  EXPECT_TRUE(std::any_of(rename + 1, calls.end(), [&](const LoggedCall& call) {
    return flushes(call, assets);
  })) << "the record's folder was not written through after the rename";
}

// A package that only deletes files has no staged file to write through, yet the journal names
// its backups, which a power cut may not take away before the installed files go: every backup
// (a further name of the installed file) and every folder made for them has its entry written
// through, by a flush of its folder or of the whole volume, before the journal takes its name.
TEST_F(CutOffRun, ADeleteOnlyUpdateWritesItsBackupsThroughBeforeTheJournal) {
  const fs::path delete_only = root / "delete-only.zip";
  const json manifest = {{"format", "varnel-delta-v1"},
                         {"baseVersionCode", 7},
                         {"files", json::array()},
                         {"delete", json::array({"old/obsolete.txt", "legacy.dat"})}};
  test_support::make_package(delete_only, manifest.dump(), {});
  restore();
  const CommandResult result = run({}, {delete_only.string(), install.string(), "7"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  ASSERT_FALSE(fs::exists(install / "legacy.dat"));
  const std::vector<LoggedCall> calls = read_fault_log(log);
  const std::string journal = (install / JOURNAL).string();
  const std::string backup_root = (install / "assets/update_backup").string();
  const auto journal_rename = std::find_if(calls.begin(), calls.end(), [&](const LoggedCall& c) {
    return c.op == "rename" && c.paths.back() == journal;
  });
  ASSERT_NE(journal_rename, calls.end()) << "no journal was put in place";

  // Each new entry below the backup root: the backups' links and the folders made for them.
  unsigned long links = 0;
  unsigned long folders = 0;
  for (auto call = calls.begin(); call != journal_rename; ++call) {
    const std::string& made = call->paths.back();
    const bool link = call->op == "linkat" || call->op == "link";
    if (!(link || call->op == "mkdir") || !made.starts_with(backup_root)) {
      continue;
    }
    links += link;
    folders += !link;
    const std::string folder = fs::path(made).parent_path().string();
    EXPECT_TRUE(std::any_of(
        call + 1, journal_rename,
        [&](const LoggedCall& later) { return flushes(later, folder) || later.op == "syncfs"; }))
        << "call " << call->number << " (" << call->op << " " << made << "): " << folder
        << " not written through before the journal took its name";
  }
  EXPECT_EQ(links, 2u) << "the backups were not links to the installed files";
  EXPECT_GE(folders, 2u) << "the backup folder and its subfolder were not made";
}

// ---- Two runs at once
// ----------------------------------------------------------------------------

// Two updaters started on one installation 5 ms apart, many times over: one holds the lock, the
// other is turned away at once (or, having started after the first finished, finds its base gone),
// and the installation ends exactly as one of the two releases, never a mix of both.
TEST_F(CutOffRun, ASecondRunIsTurnedAwayWhileTheFirstHoldsTheInstallation) {
  // Another release from the same base: its own readme and core, so that it cannot follow the
  // first package either.
  Tree other_release = old_release;
  const std::string core = read_file(pristine / "bin/core.dll");
  const std::string other_core = patched(core, 9000, "other core");
  const json manifest = {
      {"format", "varnel-delta-v1"},
      {"baseVersionCode", 7},
      {"files", json::array({{{"path", "readme.txt"}, {"sha256", sha256_hex("other readme")}},
                             {{"path", "bin/core.dll"},
                              {"mode", "bsdiff"},
                              {"payload", "patches/core.dll.bsdiff"},
                              {"baseSha256", sha256_hex(core)},
                              {"sha256", sha256_hex(other_core)}}})},
      {"delete", json::array({"keep/untouched.txt"})},
  };
  const fs::path other_package = root / "other.zip";
  test_support::make_package(
      other_package, manifest.dump(),
      {{"files/readme.txt", "other readme"},
       {"patches/core.dll.bsdiff", make_patch(root / "scratch", core, other_core)}});
  restore();
  ASSERT_EQ(run({}, {other_package.string(), install.string(), "7"}).exit_code, 0);
  other_release = installed_with_modes(install);

  const std::string busy = "另一个更新程序正在更新此软件，请等待它完成。\n";
  struct Case {
    std::string name;
    fs::path second_package;
    std::set<std::string> endings;
  };
  const std::vector<Case> cases = {{"same package", package, {"new"}},
                                   {"two packages", other_package, {"new", "other"}}};
  const int trials = 40;
  for (const Case& c : cases) {
    unsigned long turned_away = 0;
    std::map<std::string, unsigned long> endings;
    for (int trial = 0; trial < trials; ++trial) {
      restore();
      CommandResult first;
      CommandResult second;
      std::thread first_run([&] {
        first = test_support::run_command({RUN_DRIVER, package.string(), install.string(), "7"});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      second =
          test_support::run_command({RUN_DRIVER, c.second_package.string(), install.string(), "7"});
      first_run.join();
      const std::string where = c.name + ", trial " + std::to_string(trial) + ": ";
      const Tree tree = installed_with_modes(install);
      const std::string ending = tree == new_release     ? "new"
                                 : tree == other_release ? "other"
                                 : tree == old_release   ? "old"
                                                         : "mixed";
      ++endings[ending];
      EXPECT_TRUE(c.endings.contains(ending)) << where << "ended " << ending << "\n"
                                              << first.output << second.output;
      EXPECT_EQ((first.exit_code == 0) + (second.exit_code == 0), 1)
          << where << first.output << second.output;
      turned_away += (first.exit_code == 1 && first.output == busy) ||
                     (second.exit_code == 1 && second.output == busy);
    }
    std::cout << "[ figures  ] " << c.name << ": " << trials << " trials, turned away "
              << turned_away << ";";
    for (const auto& [ending, count] : endings) {
      std::cout << " ended " << ending << " " << count << ";";
    }
    std::cout << "\n";
    EXPECT_GT(turned_away, 0u) << c.name << ": the two runs never overlapped";
  }
}

}  // namespace
