// The fault-injection preload library: the chosen call fails with the chosen error, and nothing
// outside the folder or outside the chosen operations is touched or counted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using fault_harness::FaultConfig;
using fault_harness::LoggedCall;
using fault_harness::read_fault_log;
using test_support::CommandResult;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;

using Tree = std::map<std::string, std::string>;

std::string failed_line(const std::string& op, int error) {
  return op + ": error " + std::to_string(error) + " " + std::strerror(error) + "\n";
}

// Replaces every "{name}" in `text` by its value.
std::string expand(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

class FaultInjection : public ::testing::Test {
 protected:
  TempDir root;
  fs::path dir = root / "install";
  // Shares the folder's name as a prefix: a match on the text alone would take it in.
  fs::path sibling = root / "install-sibling";
  fs::path outside = root / "outside";
  fs::path log = root / "calls.log";

  void SetUp() override { reset(); }

  void reset() {
    for (const fs::path& folder : {dir, sibling, outside}) {
      fs::remove_all(folder);
      write_file(folder / "file", "content");
      write_file(folder / "tree/a/b.txt", "deep");
      fs::create_directories(folder / "emptydir");
    }
    fs::remove(log);
  }

  // Everything on disk except the log.
  Tree disk() const {
    Tree tree = snapshot_tree(root.path());
    tree.erase("calls.log");
    return tree;
  }

  FaultConfig config(unsigned long nth = 1, const std::string& ops = "") const {
    FaultConfig result;
    result.dir = dir;
    result.nth = nth;
    result.error = "EIO";
    result.ops = ops;
    result.log = log;
    return result;
  }

  CommandResult probe(const FaultConfig& faults, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{FS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return fault_harness::run_with_faults(FAULT_INJECT_LIBRARY, faults, argv);
  }

  std::vector<LoggedCall> calls() const { return read_fault_log(log); }
};

// Every intercepted call, made the way the C library, the C++ streams or std::filesystem make
// it: the first counted one fails with the chosen error and, for calls on a path, has no effect;
// the same call in a folder next to the chosen one goes through and is not counted.
TEST_F(FaultInjection, EveryInterceptedCallFailsInsideTheFolderOnly) {
  struct Case {
    std::vector<std::string> args;  // fs_probe's operation and arguments
    std::string ops;                // FAULT_OPS, to single out a call after an open
    std::string logged_op;
    bool without_effect;  // the failed call changed nothing on disk
  };
  const std::vector<Case> cases = {
      {{"mkdir", "{d}/new"}, "", "mkdir", true},
      {{"mkdirat", "{d}/new"}, "", "mkdirat", true},
      {{"rmdir", "{d}/emptydir"}, "", "rmdir", true},
      {{"unlink", "{d}/file"}, "", "unlink", true},
      {{"unlinkat", "{d}/file"}, "", "unlinkat", true},
      {{"remove", "{d}/file"}, "", "remove", true},
      {{"remove", "{d}/emptydir"}, "", "remove", true},
      {{"rename", "{d}/file", "{d}/moved"}, "", "rename", true},
      {{"rename", "{o}/file", "{d}/moved"}, "", "rename", true},
      {{"rename", "{d}/file", "{o}/moved"}, "", "rename", true},
      {{"renameat", "{d}/file", "{d}/moved"}, "", "renameat", true},
      {{"renameat2", "{d}/file", "{d}/moved"}, "", "renameat2", true},
      {{"chmod", "{d}/file"}, "", "chmod", true},
      {{"truncate", "{d}/file"}, "", "truncate", true},
      {{"utimensat", "{d}/file"}, "", "utimensat", true},
      {{"open", "{d}/created"}, "", "open", true},
      {{"open", "{d}/file"}, "", "open", true},  // not truncated
      {{"openat", "{d}/created"}, "", "openat", true},
      {{"creat", "{d}/created"}, "", "creat", true},
      {{"fopen", "{d}/created", "text"}, "", "fopen", true},
      {{"ofstream", "{d}/created", "text"}, "", "fopen", true},
      {{"write", "{d}/created", "text"}, "write", "write", false},
      {{"writev", "{d}/created", "text"}, "writev", "writev", false},
      {{"pwrite", "{d}/created", "text"}, "pwrite", "pwrite", false},
      {{"ftruncate", "{d}/file"}, "ftruncate", "ftruncate", false},
      {{"fchmod", "{d}/file"}, "fchmod", "fchmod", false},
      {{"futimens", "{d}/file"}, "futimens", "futimens", false},
      {{"sendfile", "{o}/file", "{d}/copy"}, "sendfile", "sendfile", false},
      {{"copy_file_range", "{o}/file", "{d}/copy"}, "copy_file_range", "copy_file_range", false},
      {{"fopen", "{d}/created", "text"}, "fwrite", "fwrite", false},
      {{"ofstream", "{d}/created", "text"}, "write,writev", "write", false},
      {{"write", "{d}/created", "text"}, "close", "close", false},
      {{"fopen", "{d}/created", "text"}, "fclose", "fclose", false},
      {{"ofstream", "{d}/created", "text"}, "fclose", "fclose", false},
      {{"fs_copy", "{o}/file", "{d}/copy"}, "close", "close", false},
      {{"fs_copy", "{o}/file", "{d}/copy"}, "", "open", true},
      {{"fs_copy", "{o}/file", "{d}/copy"}, "fchmod", "fchmod", false},
      {{"fs_copy", "{o}/file", "{d}/copy"}, "sendfile", "sendfile", false},
      {{"fs_mkdirs", "{d}/x/y"}, "", "mkdir", true},
      {{"fs_rename", "{d}/file", "{d}/moved"}, "", "rename", true},
      {{"fs_remove", "{d}/file"}, "", "remove", true},
      // Removes the deepest file first, through a descriptor of its folder.
      {{"fs_remove_all", "{d}/tree"}, "", "unlinkat", true},
      {{"fs_permissions", "{d}/file"}, "", "fchmodat", true},
      {{"fs_touch", "{d}/file"}, "", "utimensat", true},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args) + " ops=" + c.ops;
    std::vector<std::string> inside;
    std::vector<std::string> next_door;
    for (const std::string& arg : c.args) {
      inside.push_back(expand(arg, {{"d", dir.string()}, {"o", outside.string()}}));
      next_door.push_back(expand(arg, {{"d", sibling.string()}, {"o", outside.string()}}));
    }

    reset();
    const Tree before = disk();
    const CommandResult failed = probe(config(1, c.ops), inside);
    EXPECT_EQ(failed.output, failed_line(c.args[0], EIO)) << name;
    const std::vector<LoggedCall> logged = calls();
    ASSERT_FALSE(logged.empty()) << name;
    EXPECT_EQ(logged[0].number, 1u) << name;
    EXPECT_EQ(logged[0].op, c.logged_op) << name;
    EXPECT_TRUE(logged[0].injected) << name;
    for (const LoggedCall& call : logged) {
      bool any_inside = false;
      for (const std::string& path : call.paths) {
        any_inside = any_inside || path.starts_with(dir.string() + "/");
      }
      EXPECT_TRUE(any_inside) << name << ": counted " << call.op << " " << call.paths[0];
    }
    if (c.without_effect) {
      EXPECT_EQ(disk(), before) << name;
    }

    reset();
    const CommandResult passed = probe(config(1, c.ops), next_door);
    EXPECT_EQ(passed.output, c.args[0] + ": ok\n") << name;
    EXPECT_TRUE(calls().empty()) << name << ": counted a call outside the folder";
  }
}

TEST_F(FaultInjection, NthAndCountChooseWhichCallsFail) {
  struct Case {
    unsigned long nth;
    unsigned long count;  // 0: the default
    std::set<unsigned long> failing;
  };
  const std::vector<Case> cases = {
      {1, 0, {1}}, {4, 0, {4}}, {3, 2, {3, 4}}, {5, 100, {5, 6}}, {0, 0, {}}, {7, 0, {}},
  };
  // Appending the number to a path: g++ 12 at -O2 reports a false -Wrestrict overlap for
  // "m" + std::to_string(i).
  const auto folder = [this](unsigned long i) {
    fs::path path = dir / "m";
    path += std::to_string(i);
    return path;
  };
  for (const Case& c : cases) {
    reset();
    std::vector<std::string> args;
    for (unsigned long i = 1; i <= 6; ++i) {
      if (!args.empty()) {
        args.push_back("--");
      }
      args.insert(args.end(), {"mkdir", folder(i).string()});
    }
    FaultConfig faults = config(c.nth);
    faults.count = c.count;
    const CommandResult result = probe(faults, args);

    std::string expected_output;
    for (unsigned long i = 1; i <= 6; ++i) {
      expected_output += c.failing.count(i) ? failed_line("mkdir", EIO) : "mkdir: ok\n";
      EXPECT_EQ(fs::exists(folder(i)), c.failing.count(i) == 0) << "nth " << c.nth << " call " << i;
    }
    EXPECT_EQ(result.output, expected_output) << "nth " << c.nth << " count " << c.count;
    // Every matching call is counted and logged, failed or not.
    const std::vector<LoggedCall> logged = calls();
    ASSERT_EQ(logged.size(), 6u) << "nth " << c.nth;
    for (unsigned long i = 1; i <= 6; ++i) {
      EXPECT_EQ(logged[i - 1].number, i);
      EXPECT_EQ(logged[i - 1].injected, c.failing.count(i) == 1) << "nth " << c.nth << " " << i;
      EXPECT_EQ(logged[i - 1].paths, std::vector<std::string>{folder(i).string()});
    }
  }
}

// Only calls on paths in the folder count towards the N-th, whatever way the path is spelled;
// symbolic links in the argument are not followed.
TEST_F(FaultInjection, PathsAreTakenAgainstTheCurrentFolderAndFoldedLexically) {
  fs::create_directory_symlink(dir, root / "link-to-install");
  struct Case {
    std::string fault_dir;  // FAULT_DIR, relative to the root
    std::string cwd;        // relative to the root
    std::string path;       // as passed to mkdir; {r} is the root
    bool counted;
  };
  const std::vector<Case> cases = {
      {"install", ".", "install/rel", true},
      {"install", "outside", "../install/rel", true},
      {"install", "install", "rel", true},
      {"install", "install", "../install-sibling/rel", false},
      {"install", ".", "{r}//install/./rel", true},
      {"install", ".", "{r}/outside/../install/rel", true},
      {"install", ".", "{r}/install/../outside/rel", false},
      {"install", ".", "{r}/install-sibling/rel", false},
      {"install", ".", "link-to-install/rel", false},
      {"install", "link-to-install", "rel", true},  // the current folder is resolved by the system
      // A folder given through a link matches both as written and resolved.
      {"link-to-install", ".", "link-to-install/rel", true},
      {"link-to-install", ".", "install/rel", true},
  };
  for (const Case& c : cases) {
    reset();
    const std::string path = expand(c.path, {{"r", root.path().string()}});
    FaultConfig faults = config(1);
    faults.dir = root / c.fault_dir;
    const CommandResult result =
        probe(faults, {"cd", (root / c.cwd).string(), "--", "mkdir", path});
    const std::string name = c.fault_dir + " " + c.cwd + " " + c.path;
    EXPECT_EQ(result.output, "cd: ok\n" + (c.counted ? failed_line("mkdir", EIO) : "mkdir: ok\n"))
        << name;
    EXPECT_EQ(calls().size(), c.counted ? 1u : 0u) << name;
  }
}

TEST_F(FaultInjection, OpsRestrictWhichCallsCount) {
  const CommandResult result =
      probe(config(1, "rename,unlink"),
            {"mkdir", (dir / "a").string(), "--", "open", (dir / "f").string(), "--", "rename",
             (dir / "file").string(), (dir / "moved").string(), "--", "unlink",
             (dir / "f").string(), "--", "rmdir", (dir / "a").string()});
  EXPECT_EQ(result.output,
            "mkdir: ok\nopen: ok\n" + failed_line("rename", EIO) + "unlink: ok\nrmdir: ok\n");
  const std::vector<LoggedCall> logged = calls();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].op, "rename");
  EXPECT_TRUE(logged[0].injected);
  EXPECT_EQ(logged[0].paths,
            (std::vector<std::string>{(dir / "file").string(), (dir / "moved").string()}));
  EXPECT_EQ(logged[1].op, "unlink");
  EXPECT_EQ(logged[1].number, 2u);
  EXPECT_FALSE(logged[1].injected);
}

TEST_F(FaultInjection, ErrorsAreGivenByNameOrNumber) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EROFS", EROFS},
      {"EPERM", EPERM}, {"EDQUOT", EDQUOT}, {"28", ENOSPC},     {"13", EACCES},
  };
  for (const auto& [spelling, error] : cases) {
    reset();
    FaultConfig faults = config(1);
    faults.error = spelling;
    const CommandResult result = probe(faults, {"mkdir", (dir / "new").string()});
    EXPECT_EQ(result.output, failed_line("mkdir", error)) << spelling;
  }
}

// A mistyped setting stops the child at once, so that it cannot pass as "nothing failed".
TEST_F(FaultInjection, AMalformedSettingStopsTheChild) {
  const std::string folder = "FAULT_DIR=" + dir.string();
  const std::vector<std::vector<std::string>> cases = {
      {folder, "FAULT_NTH=1", "FAULT_ERRNO=EBOGUS"},
      {folder, "FAULT_NTH=1", "FAULT_ERRNO=0"},
      {folder, "FAULT_NTH=1", "FAULT_ERRNO=5x"},
      {folder, "FAULT_NTH=1"},
      {folder, "FAULT_NTH=first", "FAULT_ERRNO=EIO"},
      {folder, "FAULT_NTH=-1", "FAULT_ERRNO=EIO"},
      {folder, "FAULT_NTH=1", "FAULT_COUNT=2.5", "FAULT_ERRNO=EIO"},
      {"FAULT_NTH=1", "FAULT_ERRNO=EIO"},
      {"FAULT_LOG=" + log.string()},
  };
  for (const auto& settings : cases) {
    std::vector<std::string> argv{"env"};
    for (const char* name :
         {"FAULT_DIR", "FAULT_NTH", "FAULT_COUNT", "FAULT_ERRNO", "FAULT_OPS", "FAULT_LOG"}) {
      argv.insert(argv.end(), {"-u", name});
    }
    argv.insert(argv.end(),
                {"LD_PRELOAD=" FAULT_INJECT_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0"});
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.insert(argv.end(), {FS_PROBE, "mkdir", (dir / "new").string()});
    const CommandResult result = test_support::run_command(argv);
    const std::string name = ::testing::PrintToString(settings);
    EXPECT_EQ(result.exit_code, 125) << name;
    EXPECT_NE(result.output.find("fault_inject: "), std::string::npos) << name << result.output;
    EXPECT_EQ(result.output.find("mkdir:"), std::string::npos) << name;
  }
}

// Descriptor calls count only on descriptors opened for writing in the folder, also when a
// descriptor number is used again after a close.
TEST_F(FaultInjection, DescriptorCallsCountOnlyForFilesOpenedForWritingInTheFolder) {
  // The number of the closed file comes back from dup(), then from an open outside the folder.
  const CommandResult reused =
      probe(config(2, "write"), {"write", (dir / "f").string(), "one", "--", "pipe", "two", "--",
                                 "write", (outside / "f").string(), "three"});
  EXPECT_EQ(reused.output, "write: ok\npipe: ok\nwrite: ok\n");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].paths, std::vector<std::string>{(dir / "f").string()});

  reset();
  const CommandResult reading = probe(config(1), {"read", (dir / "file").string()});
  EXPECT_EQ(reading.output, "read: ok\n");
  EXPECT_TRUE(calls().empty());
}

// Ordinary programs see the injected error as their own: coreutils go through other calls
// (openat, renameat2, unlinkat on folder descriptors) than the engine does.
TEST_F(FaultInjection, ProgramsOfTheSystemFailAtTheChosenCall) {
  struct Case {
    std::vector<std::string> argv;
    std::string error_name;
    int error;
    unsigned long nth;
    bool fails;
  };
  const std::vector<Case> cases = {
      {{"cp", "{o}/file", "{d}/copy"}, "EIO", EIO, 1, true},
      // Reading in the folder does not count.
      {{"cp", "{d}/file", "{o}/copy"}, "EIO", EIO, 1, false},
      {{"mv", "{d}/file", "{d}/moved"}, "EACCES", EACCES, 1, true},
      {{"mv", "{o}/file", "{d}/moved"}, "EROFS", EROFS, 1, true},
      {{"rm", "-r", "{d}/tree"}, "ENOSPC", ENOSPC, 1, true},
      // The first call is mkdir of the folder itself, whose failure mkdir -p shrugs off as it
      // finds the folder there; the second makes x.
      {{"mkdir", "-p", "{d}/x/y/z"}, "EIO", EIO, 2, true},
  };
  for (const Case& c : cases) {
    reset();
    std::vector<std::string> argv;
    for (const std::string& arg : c.argv) {
      argv.push_back(expand(arg, {{"d", dir.string()}, {"o", outside.string()}}));
    }
    const Tree before = snapshot_tree(dir);
    FaultConfig faults = config(c.nth);
    faults.error = c.error_name;
    const CommandResult result = fault_harness::run_with_faults(FAULT_INJECT_LIBRARY, faults, argv);
    const std::string name = ::testing::PrintToString(c.argv);
    if (c.fails) {
      EXPECT_NE(result.exit_code, 0) << name;
      EXPECT_NE(result.output.find(std::strerror(c.error)), std::string::npos)
          << name << ": " << result.output;
      EXPECT_EQ(snapshot_tree(dir), before) << name;
      ASSERT_GE(calls().size(), c.nth) << name;
      EXPECT_TRUE(calls()[c.nth - 1].injected) << name;
    } else {
      EXPECT_EQ(result.exit_code, 0) << name << ": " << result.output;
      EXPECT_TRUE(calls().empty()) << name;
    }
  }
}

}  // namespace
