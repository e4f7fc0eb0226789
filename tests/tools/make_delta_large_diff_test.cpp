// The large-file path of the patch generator: block-index matching over ranges of the new file
// diffed side by side, joined into one plain BSDIFF40 patch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "both_appliers.h"
#include "bsdiff_generate.h"
#include "patch/bsdiff_apply.h"
#include "test_data.h"
#include "test_support.h"

namespace updater::make_delta {
namespace {

namespace fs = std::filesystem;
using test_support::binary_like;
using test_support::bytes_of;
using test_support::random_bytes;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Small ranges, so that a few hundred kilobytes make many of them and both workers get some.
DiffOptions forced_large(unsigned threads) {
  DiffOptions options;
  options.large_threshold = 0;
  options.large.range_size = 1 << 16;
  options.large.threads = threads;
  return options;
}

struct LargeCase {
  const char* name;
  std::string old_data;
  std::string new_data;
  std::size_t size_limit;  // 0: no bound
};

std::vector<LargeCase> large_cases() {
  const std::string random_a = random_bytes(300000, 31);
  std::string edited = random_a;
  for (std::size_t at = 777; at < edited.size(); at += 25013) {
    edited[at] = static_cast<char>(edited[at] ^ 0x21);
  }
  // A pattern repeated many times, as in packed assets, edited and shifted by a few bytes.
  std::string tile = random_bytes(1000, 35);
  std::string repeated;
  for (int i = 0; i < 300; ++i) {
    repeated += tile;
  }
  std::string repeated_new = "shift" + repeated;
  repeated_new[150000] = 'Q';
  const std::string code = binary_like(300000, 7);
  return {
      {"both empty", "", "", 200},
      {"empty old", "", random_bytes(20000, 32), 0},
      {"empty new", random_a, "", 200},
      {"identical", random_a, random_a, 1500},
      {"all new", random_a, random_bytes(150000, 33), 0},
      {"scattered edits", random_a, edited, 3000},
      {"insertion that shifts the rest", random_a,
       random_a.substr(0, 70000) + random_bytes(5000, 34) + random_a.substr(70000), 8000},
      // The second range's bytes lie before its own start in the old file.
      {"seek backwards past the start of a range", random_a,
       random_a.substr(200000) + random_a.substr(0, 200000), 3000},
      {"long repeats", repeated, repeated_new, 3000},
      {"shifted addresses", code, binary_like(300000, 7, 0x40) + "trailing", code.size() / 5},
  };
}

TEST(LargeDiff, PatchesRebuildTheNewFileWithDebianBspatchAndTheEngine) {
  TempDir dir;
  for (const LargeCase& c : large_cases()) {
    SCOPED_TRACE(c.name);
    const std::string patch =
        make_bsdiff_patch(bytes_of(c.old_data), bytes_of(c.new_data), forced_large(2));
    expect_both_appliers_rebuild(dir.path(), c.old_data, c.new_data, patch);
    // A path that gave up matching would still apply; only the size shows it.
    if (c.size_limit != 0) {
      EXPECT_LT(patch.size(), c.size_limit);
    }
    // The ranges are joined in order whatever finishes first: one worker or two, same patch.
    EXPECT_TRUE(patch ==
                make_bsdiff_patch(bytes_of(c.old_data), bytes_of(c.new_data), forced_large(1)));
  }
}

TEST(LargeDiff, TheThresholdAndItsVariableChooseThePath) {
  TempDir dir;
  const std::string old_data = binary_like(120000, 9);
  const std::string new_data = binary_like(120001, 9, 0x10);
  write_file(dir / "old", old_data);
  write_file(dir / "new", new_data);
  const std::string whole = make_bsdiff_patch(bytes_of(old_data), bytes_of(new_data));
  const std::string large =
      make_bsdiff_patch(bytes_of(old_data), bytes_of(new_data), forced_large(2));
  ASSERT_NE(whole, large);  // else the checks below could not tell the paths apart

  struct Case {
    const char* name;
    std::optional<std::uint64_t> threshold;
    const char* variable;  // nullptr: unset
    const std::string& expected;
  };
  const Case cases[] = {
      {"new file at the threshold", new_data.size(), nullptr, whole},
      {"new file one byte above it", new_data.size() - 1, nullptr, large},
      {"default threshold", std::nullopt, nullptr, whole},
      {"variable forces the large path", std::nullopt, "0", large},
      {"variable above both files", std::nullopt, "120001", whole},
      {"option wins over the variable", new_data.size(), "0", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable != nullptr) {
      setenv(LARGE_FILE_THRESHOLD_VARIABLE, c.variable, 1);
    } else {
      unsetenv(LARGE_FILE_THRESHOLD_VARIABLE);
    }
    DiffOptions options = forced_large(2);
    options.large_threshold = c.threshold;
    make_bsdiff_file(dir / "old", dir / "new", dir / "patch", options);
    EXPECT_TRUE(read_file(dir / "patch") == c.expected);
    fs::remove(dir / "rebuilt");
    apply_bsdiff(dir / "old", dir / "patch", dir / "rebuilt");
    EXPECT_TRUE(read_file(dir / "rebuilt") == new_data);
  }

  // The package builder's call, with no options, goes by the variable as well.
  setenv(LARGE_FILE_THRESHOLD_VARIABLE, "0", 1);
  DiffOptions large_defaults;
  large_defaults.large_threshold = 0;
  const std::string by_variable = make_bsdiff_patch(bytes_of(old_data), bytes_of(new_data));
  EXPECT_TRUE(by_variable ==
              make_bsdiff_patch(bytes_of(old_data), bytes_of(new_data), large_defaults));
  EXPECT_FALSE(by_variable == whole);

  setenv(LARGE_FILE_THRESHOLD_VARIABLE, "64k", 1);
  EXPECT_THROW(make_bsdiff_file(dir / "old", dir / "new", dir / "patch"), std::invalid_argument);
  unsetenv(LARGE_FILE_THRESHOLD_VARIABLE);
}

TEST(LargeDiff, ReportsIndexingThenDiffingUpToTheWholeFile) {
  const std::string old_data = random_bytes(200000, 41);
  const std::string new_data = random_bytes(250000, 42);
  DiffOptions options = forced_large(2);
  std::vector<DiffProgress> seen;
  options.progress = [&](const DiffProgress& progress) { seen.push_back(progress); };
  make_bsdiff_patch(bytes_of(old_data), bytes_of(new_data), options);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::string(seen.front().step), "indexing");
  EXPECT_EQ(std::string(seen.back().step), "diffing");
  EXPECT_EQ(seen.back().done, new_data.size());
  EXPECT_EQ(seen.back().total, new_data.size());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (std::string(seen[i].step) == seen[i - 1].step) {
      EXPECT_GE(seen[i].done, seen[i - 1].done);
    }
  }
}

}  // namespace
}  // namespace updater::make_delta
