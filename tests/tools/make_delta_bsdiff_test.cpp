/*
 * Tests the bsdiff generator at three levels: the 8-byte integer encoding, the patch container,
 * and the files rebuilt from it. One table of old/new pairs feeds both the rebuild test, which
 * applies each patch with two appliers, and the structure test, which unpacks the three bzip2
 * blocks with local helpers and balances their byte counts. Patch size has its own test, because a
 * correct rebuild says nothing about how well the matching works. The file-based entry point is
 * exercised last, including a missing input.
 */
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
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

// Decompresses a whole block in one call, starting from a guessed capacity and growing it fourfold
// until the output fits. Each retry starts again from the first input byte, as the one-shot call
// keeps no state.
std::string bunzip(const std::string& block) {
  // The 64 KiB floor serves tiny blocks, where twenty times the input would be little room: a
  // 50-byte block would get only 1000 bytes.
  std::string out(std::max<std::size_t>(block.size() * 20, 1 << 16), '\0');
  for (;;) {
    // The call takes the capacity in `size` and overwrites it with the length produced, so it is
    // set afresh on every attempt.
    unsigned int size = static_cast<unsigned int>(out.size());
    const int code = BZ2_bzBuffToBuffDecompress(out.data(), &size, const_cast<char*>(block.data()),
                                                static_cast<unsigned int>(block.size()), 0, 0);
    if (code == BZ_OUTBUFF_FULL) {
      out.resize(out.size() * 4);
      continue;
    }
    if (code != BZ_OK) {
      throw std::runtime_error("not a bzip2 stream: " + std::to_string(code));
    }
    out.resize(size);
    return out;
  }
}

// Decoded independently of both the generator and the engine.
std::int64_t read_offset(const std::string& data, std::size_t at) {
  // The top bit of the last byte is the sign, so it is masked off before the magnitude is built
  // from the high byte down. For 34 12 00 00 00 00 00 80 the loop ends with 0x12 * 256 + 0x34 =
  // 0x1234, and the sign bit makes it -0x1234.
  std::int64_t value = static_cast<unsigned char>(data[at + 7]) & 0x7f;
  for (int i = 6; i >= 0; --i) {
    value = value * 256 + static_cast<unsigned char>(data[at + i]);
  }
  return (static_cast<unsigned char>(data[at + 7]) & 0x80) ? -value : value;
}

TEST(EncodeOffset, WritesSignAndMagnitudeLittleEndian) {
  struct Case {
    std::int64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // Sign and magnitude leave 63 bits for the value, so -max is the lowest number the format can
  // hold; the minimum of int64_t has no encoding.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {0x1234, {0x34, 0x12, 0, 0, 0, 0, 0, 0}},
      {-0x1234, {0x34, 0x12, 0, 0, 0, 0, 0, 0x80}},
      {0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
      {max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {-max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    // Prefilled with a nonzero pattern so that a byte the encoder leaves unwritten shows up, even
    // where zero is expected.
    std::vector<std::uint8_t> buffer(8, 0xAA);
    encode_offset(c.value, buffer.data());
    EXPECT_EQ(buffer, c.bytes) << c.value;
  }
}

struct PatchCase {
  const char* name;
  std::string old_data;
  std::string new_data;
};

std::vector<PatchCase> patch_cases() {
  const std::string random_a = random_bytes(200000, 1);
  const std::string code = binary_like(300000, 7);
  std::string edited = random_a;
  // Flips bits in 20 isolated bytes, at 1000, 10973 and so on; XOR with a nonzero value guarantees
  // that each one really changes.
  for (std::size_t at = 1000; at < edited.size(); at += 9973) {
    edited[at] = static_cast<char>(edited[at] ^ 0x5a);
  }
  std::string inserted = random_a.substr(0, 50000) + random_bytes(3000, 2) + random_a.substr(50000);
  std::string removed = random_a.substr(0, 70000) + random_a.substr(90000);
  // The second half of the new file comes from the start of the old one, so reusing both halves
  // means moving backwards in the old file.
  std::string moved = random_a.substr(100000) + random_a.substr(0, 100000);
  return {
      {"both empty", "", ""},
      {"empty old", "", random_bytes(5000, 3)},
      {"empty new", random_bytes(5000, 4), ""},
      {"one byte each", "a", "b"},
      {"identical", random_a, random_a},
      {"unrelated random", random_bytes(40000, 5), random_bytes(45000, 6)},
      {"scattered byte edits", random_a, edited},
      {"insert", random_a, inserted},
      {"removal", random_a, removed},
      {"halves swapped", random_a, moved},
      {"new is a prefix", random_a, random_a.substr(0, 120000)},
      {"old is a prefix", random_a.substr(0, 120000), random_a},
      {"long runs", std::string(100000, 'x'),
       std::string(60000, 'x') + "y" + std::string(70000, 'x')},
      {"shifted addresses", code, binary_like(300000, 7, 0x40) + "trailing data"},
  };
}

TEST(MakeBsdiffPatch, DebianBspatchAndTheEngineRebuildTheNewFile) {
  TempDir dir;
  for (const PatchCase& c : patch_cases()) {
    SCOPED_TRACE(c.name);
    const std::string patch = make_bsdiff_patch(bytes_of(c.old_data), bytes_of(c.new_data));
    expect_both_appliers_rebuild(dir.path(), c.old_data, c.new_data, patch);
  }
}

TEST(MakeBsdiffPatch, BlocksAreSingleBzip2StreamsWhoseTriplesAddUpToTheNewSize) {
  for (const PatchCase& c : patch_cases()) {
    SCOPED_TRACE(c.name);
    const std::string patch = make_bsdiff_patch(bytes_of(c.old_data), bytes_of(c.new_data));
    // Magic plus three 8-byte numbers make 32 bytes; the reads below index into them unchecked.
    ASSERT_GE(patch.size(), 32u);
    EXPECT_EQ(patch.substr(0, 8), "BSDIFF40");
    const std::int64_t control_length = read_offset(patch, 8);
    const std::int64_t diff_length = read_offset(patch, 16);
    EXPECT_EQ(read_offset(patch, 24), static_cast<std::int64_t>(c.new_data.size()));
    // These must stop the test: a negative length would turn into a huge unsigned one in `substr`.
    ASSERT_GE(control_length, 0);
    ASSERT_GE(diff_length, 0);
    ASSERT_LE(32 + control_length + diff_length, static_cast<std::int64_t>(patch.size()));
    const std::string control = bunzip(patch.substr(32, control_length));
    const std::string diff = bunzip(patch.substr(32 + control_length, diff_length));
    const std::string extra = bunzip(patch.substr(32 + control_length + diff_length));
    ASSERT_EQ(control.size() % 24, 0u);
    std::int64_t added = 0;
    std::int64_t copied = 0;
    // Each triple is a diff length, an extra length and a signed move in the old file. The move
    // may be negative, so only the first two are checked.
    for (std::size_t at = 0; at < control.size(); at += 24) {
      EXPECT_GE(read_offset(control, at), 0);
      EXPECT_GE(read_offset(control, at + 8), 0);
      added += read_offset(control, at);
      copied += read_offset(control, at + 8);
    }
    // Nothing is produced that the applier would skip: every diff and extra byte is consumed.
    EXPECT_EQ(added + copied, static_cast<std::int64_t>(c.new_data.size()));
    EXPECT_EQ(added, static_cast<std::int64_t>(diff.size()));
    EXPECT_EQ(copied, static_cast<std::int64_t>(extra.size()));
  }
}

TEST(MakeBsdiffPatch, SmallChangesGiveSmallPatches) {
  // A generator that fell back to shipping the new file in the extra block would still apply;
  // only the size shows it. The bounds are generous against what the matching finds.
  const std::string old_data = random_bytes(1 << 20, 11);
  std::string edited = old_data;
  // Eleven single-byte changes across 1 MiB; complementing a byte always alters it.
  for (std::size_t at = 5000; at < edited.size(); at += 100003) {
    edited[at] = static_cast<char>(~edited[at]);
  }
  const std::string inserted =
      old_data.substr(0, 300000) + "a few new bytes in the middle" + old_data.substr(300000);
  EXPECT_LT(make_bsdiff_patch(bytes_of(old_data), bytes_of(old_data)).size(), 1000u);
  EXPECT_LT(make_bsdiff_patch(bytes_of(old_data), bytes_of(edited)).size(), 2000u);
  EXPECT_LT(make_bsdiff_patch(bytes_of(old_data), bytes_of(inserted)).size(), 2000u);
  const std::string code = binary_like(2 << 20, 21);
  const std::string shifted = binary_like(2 << 20, 21, 0x20);
  // The bound is a tenth of 2 MiB, about 209 KB.
  EXPECT_LT(make_bsdiff_patch(bytes_of(code), bytes_of(shifted)).size(), code.size() / 10);
}

TEST(MakeBsdiffFile, WritesThePatchAndNamesAMissingInput) {
  TempDir dir;
  write_file(dir / "old.bin", binary_like(50000, 3));
  write_file(dir / "new.bin", binary_like(52000, 3, 8));
  make_bsdiff_file(dir / "old.bin", dir / "new.bin", dir / "p.bsdiff");
  apply_bsdiff(dir / "old.bin", dir / "p.bsdiff", dir / "rebuilt.bin");
  EXPECT_TRUE(read_file(dir / "rebuilt.bin") == read_file(dir / "new.bin"));

  // `FAIL` returns from the test at once, and an exception of another type is not caught here, so
  // gtest reports it as a failure.
  try {
    make_bsdiff_file(dir / "missing.bin", dir / "new.bin", dir / "q.bsdiff");
    FAIL() << "a missing old file was accepted";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("missing.bin"), std::string::npos) << error.what();
  }
  // A failed run must not leave an output file behind that could pass for a patch.
  EXPECT_FALSE(fs::exists(dir / "q.bsdiff"));
}

}  // namespace
}  // namespace updater::make_delta
