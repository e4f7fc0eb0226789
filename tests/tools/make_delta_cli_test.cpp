#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

const std::string EXE = MAKE_DELTA_EXE;

class MakeDeltaCli : public testing::Test {
 protected:
  void SetUp() override {
    // Incompressible, so that a patch beats the deflated whole file.
    std::mt19937 random(3);
    std::string program(20000, '\0');
    for (char& c : program) {
      c = static_cast<char>(random() & 0xff);
    }
    write_file(dir_ / "old/Ostrelle.exe", program + "old build");
    write_file(dir_ / "old/readme.txt", "old");
    write_file(dir_ / "new/Ostrelle.exe", program + "new build, longer");
    write_file(dir_ / "new/说明.txt", "新");
    write_file(dir_ / "new/assets/config.json", "{}");
  }

  std::vector<std::string> package_command(const fs::path& output) const {
    return {EXE,
            "package",
            "--old",
            (dir_ / "old").string(),
            "--new",
            (dir_ / "new").string(),
            "--base-version",
            "7",
            "--output",
            output.string()};
  }

  TempDir dir_;
};

TEST_F(MakeDeltaCli, ExitStatusTellsSuccessFailureAndMalformedCommandLines) {
  write_file(dir_ / "a.bin", "some old content, some old content");
  write_file(dir_ / "b.bin", "some new content, some old content");
  write_file(dir_ / "garbage.patch", "BSDIFF4 is not the magic");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* output_part;
  };
  const std::string d = dir_.path().string();
  const std::vector<Case> cases = {
      {"help", {EXE, "--help"}, 0, "make-delta package --old OLD_DIR"},
      {"package help", {EXE, "package", "--help"}, 0, "--no-verify"},
      {"no command", {EXE}, 2, ""},
      {"unknown command", {EXE, "unpack"}, 2, ""},
      {"unknown option", {EXE, "diff", "--fast", d + "/a.bin", d + "/b.bin", d + "/p"}, 2, ""},
      {"missing argument", {EXE, "diff", d + "/a.bin", d + "/b.bin"}, 2, ""},
      {"missing option",
       {EXE, "package", "--old", d + "/old", "--new", d + "/new", "--output", d + "/x.zip"},
       2,
       "--base-version"},
      {"version not a number",
       {EXE, "package", "--old", d + "/old", "--new", d + "/new", "--base-version", "seven",
        "--output", d + "/x.zip"},
       2,
       ""},
      {"diff", {EXE, "diff", d + "/a.bin", d + "/b.bin", d + "/a-b.patch"}, 0, ""},
      {"diff of a missing file",
       {EXE, "diff", d + "/none.bin", d + "/b.bin", d + "/n.patch"},
       1,
       "none.bin"},
      {"patch with a bad patch",
       {EXE, "patch", d + "/a.bin", d + "/c.bin", d + "/garbage.patch"},
       1,
       "主程序二进制差分格式错误。"},
      {"missing release folder",
       {EXE, "package", "--old", d + "/nowhere", "--new", d + "/new", "--base-version", "7",
        "--output", d + "/x.zip"},
       1,
       "nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::CommandResult result = run_command(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    EXPECT_NE(result.output.find(c.output_part), std::string::npos) << result.output;
    if (c.exit_code == 1) {
      EXPECT_NE(result.output.find("make-delta: error: "), std::string::npos) << result.output;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "c.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "x.zip"));
}

TEST_F(MakeDeltaCli, DiffAndPatchTakeTheirArgumentsInTheUsualOrder) {
  std::string old_data;
  for (int i = 0; i < 20000; ++i) {
    old_data += "line " + std::to_string(i * 7 % 1000) + "\n";
  }
  std::string new_data = old_data;
  new_data.insert(30000, "an inserted paragraph\n");
  new_data.replace(80000, 10, "0123456789");
  write_file(dir_ / "old.txt", old_data);
  write_file(dir_ / "new.txt", new_data);
  const std::string d = dir_.path().string();
  ASSERT_EQ(run_command({EXE, "diff", d + "/old.txt", d + "/new.txt", d + "/p.bsdiff"}).exit_code,
            0);
  const test_support::CommandResult applied =
      run_command({EXE, "patch", d + "/old.txt", d + "/rebuilt.txt", d + "/p.bsdiff"});
  ASSERT_EQ(applied.exit_code, 0) << applied.output;
  EXPECT_TRUE(read_file(dir_ / "rebuilt.txt") == new_data);
  const test_support::CommandResult debian =
      run_command({"/usr/bin/bspatch", d + "/old.txt", d + "/debian.txt", d + "/p.bsdiff"});
  ASSERT_EQ(debian.exit_code, 0) << debian.output;
  EXPECT_TRUE(read_file(dir_ / "debian.txt") == new_data);
}

TEST_F(MakeDeltaCli, PackageWarnsSummarizesAndIsTheSameInEveryTimeZone) {
  // A link the same in both releases is left out and counted.
  fs::create_symlink("Ostrelle.exe", dir_ / "old/launcher");
  fs::create_symlink("Ostrelle.exe", dir_ / "new/launcher");
  std::vector<std::string> first = package_command(dir_ / "east.zip");
  std::vector<std::string> second = package_command(dir_ / "west.zip");
  second.push_back("--no-verify");
  setenv("TZ", "CST-8", 1);
  const test_support::CommandResult east = run_command(first);
  setenv("TZ", "EST5", 1);
  const test_support::CommandResult west = run_command(second);
  unsetenv("TZ");
  ASSERT_EQ(east.exit_code, 0) << east.output;
  ASSERT_EQ(west.exit_code, 0) << west.output;
  EXPECT_NE(east.output.find("make-delta: warning: skipping assets/config.json"), std::string::npos)
      << east.output;
  EXPECT_NE(east.output.find("1 replace, 1 bsdiff, 1 delete"), std::string::npos) << east.output;
  EXPECT_NE(east.output.find("links: 1 link is the same in both releases and left out"),
            std::string::npos)
      << east.output;
  EXPECT_NE(east.output.find("verified"), std::string::npos) << east.output;
  EXPECT_NE(west.output.find("not verified"), std::string::npos) << west.output;
  // Progress is for terminals only; a pipe gets no carriage returns.
  EXPECT_EQ(east.output.find('\r'), std::string::npos);
  EXPECT_TRUE(read_file(dir_ / "east.zip") == read_file(dir_ / "west.zip"));
}

}  // namespace
