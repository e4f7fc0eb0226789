// The memory estimate that decides which staging jobs run side by side.
#include "transaction/update_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// A BSDIFF40 header declaring `new_size` (sign and magnitude, little-endian), with empty blocks:
// only the header is read for the estimate.
std::string patch_declaring(std::int64_t new_size) {
  std::string header = "BSDIFF40" + std::string(16, '\0');
  const bool negative = new_size < 0;
  std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(new_size) : new_size;
  for (int i = 0; i < 8; ++i) {
    header += static_cast<char>(magnitude & 0xff);
    magnitude >>= 8;
  }
  if (negative) {
    header.back() = static_cast<char>(header.back() | 0x80);
  }
  return header;
}

// A patch makes its new file from the base it holds whole, the patch it holds whole, the decoded
// blocks that the triples use and the output, the last two each as large as the new size that
// the header declares; a small base can make a large file.
TEST(StagingMemoryBytes, CountsTheBaseThePatchAndTwiceTheDeclaredNewSize) {
  const TempDir root;
  const fs::path install = root / "app";
  const fs::path work = root / "work";
  const std::uint64_t base_size = 1000;
  write_file(install / "small.bin", std::string(base_size, 'b'));
  const std::uint64_t patch_size = patch_declaring(0).size();
  const std::vector<std::pair<std::string, std::int64_t>> patches = {
      {"large.bsdiff", 150 * MIB},
      {"same.bsdiff", 1000},
      {"negative.bsdiff", -1},
      {"huge.bsdiff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [name, new_size] : patches) {
    write_file(work / name, patch_declaring(new_size));
  }
  write_file(work / "wrong magic.bsdiff", "BSDIFF41" + patch_declaring(5).substr(8));
  write_file(work / "files/a.txt", std::string(10 * MIB, 'a'));

  struct Case {
    const char* name;
    FileEntry entry;
    std::uint64_t bytes;
  };
  const auto patch = [](const char* base, const char* payload) {
    return FileEntry{"new.bin", "bsdiff", payload, base, "", ""};
  };
  const std::vector<Case> cases = {
      {"a small base that makes a large file", patch("small.bin", "large.bsdiff"),
       base_size + patch_size + 2 * 150 * MIB},
      {"a new file as large as its base", patch("small.bin", "same.bsdiff"),
       base_size + patch_size + 2 * 1000},
      {"a base that is missing", patch("missing.bin", "large.bsdiff"), patch_size + 2 * 150 * MIB},
      {"a negative new size, which the applier refuses", patch("small.bin", "negative.bsdiff"),
       base_size + patch_size},
      {"a header that is not BSDIFF40", patch("small.bin", "wrong magic.bsdiff"),
       base_size + patch_size},
      {"a new size beyond any memory runs alone", patch("small.bin", "huge.bsdiff"),
       std::numeric_limits<std::uint64_t>::max()},
      {"a payload the path rules refuse", patch("small.bin", "../large.bsdiff"), base_size},
      {"a copy streams", FileEntry{"a.txt", "replace", nullptr, "a.txt", "", ""}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(staging_memory_bytes(c.entry, install, work), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace updater
