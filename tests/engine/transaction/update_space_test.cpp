// The memory estimate that decides which staging jobs run side by side.
#include "transaction/update_space.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace updater {
namespace {

// A patch holds the applier's fixed budget whatever the sizes of its base, its patch and the new
// file that its header declares, so that two large patches fit side by side; a copy streams.
TEST(StagingMemoryBytes, CountsTheAppliersBudgetWhateverTheSizes) {
  const auto patch = [](const char* base, const char* payload) {
    return FileEntry{"new.bin", "bsdiff", payload, base, "", ""};
  };
  const std::uint64_t budget = staging_memory_bytes(patch("small.bin", "large.bsdiff"));
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, std::uint64_t{32} << 20);
  EXPECT_LE(2 * budget, staging_memory_limit());
  EXPECT_EQ(staging_memory_bytes(patch("huge.bin", "huge.bsdiff")), budget);
  EXPECT_EQ(staging_memory_bytes(FileEntry{"a.txt", "replace", nullptr, "a.txt", "", ""}), 0u);
}

}  // namespace
}  // namespace updater
