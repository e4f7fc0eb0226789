// A made patch checked the way a publisher's users will apply it: by Debian's bspatch, the
// reference, and by the updater's own applier.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "patch/bsdiff_apply.h"
#include "run_command.h"
#include "test_support.h"

namespace updater::make_delta {

// Writes `old_data` and `patch` into `dir` and applies the patch with both; each must rebuild
// `new_data` exactly.
inline void expect_both_appliers_rebuild(const std::filesystem::path& dir,
                                         const std::string& old_data, const std::string& new_data,
                                         const std::string& patch) {
  test_support::write_file(dir / "old", old_data);
  test_support::write_file(dir / "patch", patch);
  std::filesystem::remove(dir / "debian.out");
  const test_support::CommandResult debian =
      test_support::run_command({"/usr/bin/bspatch", (dir / "old").string(),
                                 (dir / "debian.out").string(), (dir / "patch").string()});
  ASSERT_EQ(debian.exit_code, 0) << debian.output;
  EXPECT_TRUE(test_support::read_file(dir / "debian.out") == new_data);
  std::filesystem::remove(dir / "engine.out");
  apply_bsdiff(dir / "old", dir / "patch", dir / "engine.out");
  EXPECT_TRUE(test_support::read_file(dir / "engine.out") == new_data);
}

}  // namespace updater::make_delta
