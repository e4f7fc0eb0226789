// Tests of the BSDIFF40 patch applier. Patches are built here from readable parts: triples,
// decoded diff and extra bytes, compressed with libbz2 (or given raw to make them corrupt).
#include <bzlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/update_error.h"
#include "patch/bsdiff_apply.h"
#include "patch/bzip2_framing.h"
#include "patch/bzip2_memory.h"
#include "patch/bzip2_parallel.h"
#include "patch/bzip2_window.h"
#include "patch/old_position.h"
#include "test_data.h"
#include "test_support.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "fifo_wait.h"
#endif

namespace {

namespace fs = std::filesystem;
using test_support::random_bytes;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

const std::string FORMAT_ERROR = "主程序二进制差分格式错误。";
const std::string HEADER_ERROR = "主程序二进制差分头无效。";
const std::string CONTROL_ERROR = "主程序二进制差分控制块损坏。";
const std::string RANGE_ERROR = "主程序二进制差分范围无效。";
const std::string DIFF_SHORT_ERROR = "主程序二进制差分数据块损坏。";
const std::string EXTRA_SHORT_ERROR = "主程序二进制差分附加数据块损坏。";

// The 8-byte sign-and-magnitude form of `value` (never produces a negative zero).
std::string encode(std::int64_t value) {
  std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  if (value < 0) {
    bytes[7] = static_cast<char>(static_cast<unsigned char>(bytes[7]) | 0x80);
  }
  return bytes;
}

const std::string NEGATIVE_ZERO("\0\0\0\0\0\0\0\x80", 8);
const std::string MINUS_ONE("\x01\0\0\0\0\0\0\x80", 8);

std::string bz2(const std::string& data, int level = 9) {
  unsigned int capacity = static_cast<unsigned int>(data.size() + data.size() / 50 + 1024);
  std::string out(capacity, '\0');
  const int code = BZ2_bzBuffToBuffCompress(out.data(), &capacity, const_cast<char*>(data.data()),
                                            static_cast<unsigned int>(data.size()), level, 0, 0);
  if (code != BZ_OK) {
    throw std::runtime_error("test fixture: bzip2 compression failed");
  }
  out.resize(capacity);
  return out;
}

struct Triple {
  std::int64_t add;
  std::int64_t copy;
  std::int64_t seek;
};

std::string control_of(const std::vector<Triple>& triples) {
  std::string control;
  for (const Triple& triple : triples) {
    control += encode(triple.add) + encode(triple.copy) + encode(triple.seek);
  }
  return control;
}

// A patch from readable parts. The blocks are compressed unless given already compressed, and
// the header's lengths are the real ones unless given as raw fields.
struct Patch {
  std::string control;  // decoded control block
  std::string diff;     // decoded diff block
  std::string extra;    // decoded extra block
  std::int64_t new_size = 0;
  std::optional<std::string> control_bz, diff_bz, extra_bz;
  std::optional<std::string> control_length_field, diff_length_field, new_size_field;

  std::string bytes() const {
    const std::string c = control_bz ? *control_bz : bz2(control);
    const std::string d = diff_bz ? *diff_bz : bz2(diff);
    const std::string e = extra_bz ? *extra_bz : bz2(extra);
    return "BSDIFF40" + control_length_field.value_or(encode(static_cast<std::int64_t>(c.size()))) +
           diff_length_field.value_or(encode(static_cast<std::int64_t>(d.size()))) +
           new_size_field.value_or(encode(new_size)) + c + d + e;
  }
};

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) {
    out += static_cast<char>(value);
  }
  return out;
}

enum class Outcome { ok, update_error, other_error };

struct Result {
  Outcome outcome = Outcome::ok;
  std::string message;
};

class BsdiffApplyTest : public ::testing::Test {
 protected:
  fs::path old_path() const { return dir_ / "old.bin"; }
  fs::path patch_path() const { return dir_ / "update.patch"; }
  fs::path new_path() const { return dir_ / "staged" / "new.bin"; }

  // Applies `patch` to `old` (no old file when absent), starting without a new file.
  Result run(const std::string& patch, const std::optional<std::string>& old = std::string()) {
    fs::remove(new_path());
    fs::remove(old_path());
    write_file(patch_path(), patch);
    if (old) {
      write_file(old_path(), *old);
    }
    try {
      updater::apply_bsdiff(old_path(), patch_path(), new_path());
    } catch (const updater::UpdateApplyError& error) {
      return {Outcome::update_error, error.what()};
    } catch (const std::exception& error) {
      return {Outcome::other_error, error.what()};
    }
    return {};
  }

  // Applies the patch and returns the new file; fails the test when applying fails.
  std::string applied(const std::string& patch, const std::string& old = std::string()) {
    const Result result = run(patch, old);
    EXPECT_EQ(result.outcome, Outcome::ok) << result.message;
    return fs::exists(new_path()) ? read_file(new_path()) : std::string("<no new file>");
  }

  // Expects the system's own error with `message`, and no new file.
  void expect_refused(const std::string& patch, const std::string& message,
                      const std::string& old = std::string()) {
    const Result result = run(patch, old);
    EXPECT_EQ(result.outcome, Outcome::update_error) << result.message;
    EXPECT_EQ(result.message, message);
    EXPECT_FALSE(fs::exists(new_path()));
  }

  // Expects a bzip2 decoding error that names `block`, and no new file.
  void expect_bzip2_error(const std::string& patch, const std::string& block,
                          const std::optional<std::string>& old = std::string()) {
    const Result result = run(patch, old);
    EXPECT_EQ(result.outcome, Outcome::other_error) << result.message;
    EXPECT_NE(result.message.find("bzip2"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("the " + block + " block"), std::string::npos) << result.message;
    EXPECT_FALSE(fs::exists(new_path()));
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Integer decoding

TEST(Offtin, DecodesSignAndMagnitude) {
  struct Case {
    std::string bytes;
    std::int64_t expected;
  };
  const Case cases[] = {
      {std::string(8, '\0'), 0},
      {bytes_of({1, 0, 0, 0, 0, 0, 0, 0}), 1},
      {bytes_of({0, 1, 0, 0, 0, 0, 0, 0}), 256},
      {MINUS_ONE, -1},
      {NEGATIVE_ZERO, 0},
      {bytes_of({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}), 0x0102030405060708},
      {bytes_of({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81}), -0x0102030405060708},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), MAX},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -MAX},
      {bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}), std::int64_t{1} << 62},
  };
  for (const Case& c : cases) {
    // Surrounded by other bytes, which must not matter.
    const std::string buffer = "\xAA" + c.bytes + "\x55";
    EXPECT_EQ(updater::_offtin(reinterpret_cast<const std::uint8_t*>(buffer.data()) + 1),
              c.expected);
  }
}

TEST(OldPosition, StaysExactFarOutsideThe64BitRange) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::vector<std::int64_t> steps;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{5, -7}, -2},
      {{MAX}, MAX},
      {{MAX, 1}, std::nullopt},
      {{MAX, 1, -1}, MAX},
      {{-MAX, -1}, MIN},
      {{-MAX, -2}, std::nullopt},
      {{-MAX, -2, 2}, -MAX},
      {{MAX, MAX, MAX, -MAX, -MAX, -MAX}, 0},
      {{-MAX, -MAX, -MAX, MAX, MAX, 5}, -MAX + 5},
      {{MAX, MAX, 2, -MAX, -MAX, -1}, 1},
  };
  for (const Case& c : cases) {
    updater::OldPosition position;
    for (std::int64_t step : c.steps) {
      position.advance(step);
    }
    EXPECT_EQ(position.value(), c.expected);
    EXPECT_FALSE(position.far_out());
  }
}

// ---------------------------------------------------------------------------------------------
// Locating bzip2 blocks (what lets the blocks of one stream decode on several threads)

std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Bzip2Framing, LocatedBlocksDecodeAloneToTheWholeData) {
  // Level 1 cuts random data into 100 kB blocks, at bit positions that are rarely byte-aligned;
  // the empty stream has no block at all.
  const std::string first = random_bytes(250000, 11);
  const std::string second = random_bytes(120000, 12);
  const std::string data = bz2(first, 1) + bz2("") + bz2(second, 1) + bz2("z", 9);
  const auto blocks = updater::locate_bzip2_blocks(span_of(data));
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->size(), 3u + 2u + 1u);
  std::string joined;
  for (const updater::Bzip2BlockSpan& block : *blocks) {
    std::vector<std::uint8_t> stream = updater::standalone_bzip2_stream(span_of(data), block);
    std::string out(200000, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &size, reinterpret_cast<char*>(stream.data()),
                                         static_cast<unsigned int>(stream.size()), 0, 0),
              BZ_OK);
    joined += out.substr(0, size);
  }
  EXPECT_TRUE(joined == first + second + "z");
}

TEST(Bzip2Framing, RefusesDataThatIsNotCompleteStreams) {
  const std::string stream = bz2(random_bytes(5000, 13));
  std::string bad_crc = stream;
  bad_crc[bad_crc.size() - 2] = static_cast<char>(bad_crc[bad_crc.size() - 2] ^ 0x04);
  const std::string cases[] = {
      "not bzip2",
      "BZh0",
      stream.substr(0, stream.size() - 1),
      stream.substr(0, stream.size() / 2),
      stream + "x",
      stream + "BZh9",
      bad_crc,
  };
  for (const std::string& data : cases) {
    EXPECT_FALSE(updater::locate_bzip2_blocks(span_of(data)).has_value());
  }
  // Nothing at all is zero complete streams.
  const auto none = updater::locate_bzip2_blocks(span_of(""));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// `data` with `count` zero bytes put in at bit `bit`, which need not be a byte's first.
std::string with_zero_bytes_at_bit(const std::string& data, std::uint64_t bit, std::size_t count) {
  std::string out(data.size() + count, '\0');
  const auto copy_bit = [&](std::uint64_t from, std::uint64_t to) {
    if ((static_cast<unsigned char>(data[from / 8]) >> (7 - from % 8)) & 1) {
      out[to / 8] = static_cast<char>(out[to / 8] | (0x80 >> (to % 8)));
    }
  };
  for (std::uint64_t i = 0; i < std::uint64_t{data.size()} * 8; ++i) {
    copy_bit(i, i < bit ? i : i + std::uint64_t{count} * 8);
  }
  return out;
}

// What is kept of a layout stays small whatever the data: a block that spans more bytes than any
// block compresses to, or more blocks than a layout is kept for, and the data is not located (it
// is then decoded front to back).
TEST(Bzip2Framing, LocatesNoLongerBlockAndNoMoreBlocksThanItKeeps) {
  const std::string tiny = bz2("z");
  std::string most;
  for (std::size_t i = 0; i < updater::MAX_LOCATED_BLOCKS; ++i) {
    most += tiny;
  }
  const auto located = updater::locate_bzip2_blocks(span_of(most));
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->size(), updater::MAX_LOCATED_BLOCKS);
  EXPECT_FALSE(updater::locate_bzip2_blocks(span_of(most + tiny)).has_value());

  // Zero bytes put in just before a one-block stream's end marker lengthen its block's span, and
  // every checksum still agrees.
  const std::string stream = bz2(random_bytes(5000, 14));
  const auto blocks = updater::locate_bzip2_blocks(span_of(stream));
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  const std::uint64_t span_bits = blocks->front().bit_end - blocks->front().bit_begin;
  const std::size_t fits = (updater::MAX_LOCATED_BLOCK_BYTES * 8 - span_bits) / 8;
  for (const auto& [added, expected] : {std::pair{fits, true}, std::pair{fits + 1, false}}) {
    const std::string longer = with_zero_bytes_at_bit(stream, blocks->front().bit_end, added);
    EXPECT_EQ(updater::locate_bzip2_blocks(span_of(longer)).has_value(), expected) << added;
  }
}

// One decoder's working memory, kept across streams of every block size in turn, holds the
// tables of the largest once, not a table of each size.
TEST(Bzip2Memory, KeepsTheLargestTablesOnceWhateverTheOrderOfBlockSizes) {
  const std::string data = random_bytes(20000, 15);
  const auto decode_with = [&](updater::Bzip2Memory& memory, int level) {
    std::string stream = bz2(data, level);
    bz_stream z{};
    memory.attach(z);
    ASSERT_EQ(BZ2_bzDecompressInit(&z, 0, 0), BZ_OK);
    std::string out(data.size(), '\0');
    z.next_in = stream.data();
    z.avail_in = static_cast<unsigned int>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzDecompress(&z), BZ_STREAM_END) << level;
    BZ2_bzDecompressEnd(&z);
    EXPECT_TRUE(out == data) << level;
  };
  updater::Bzip2Memory largest;
  decode_with(largest, 9);
  updater::Bzip2Memory every;
  for (const int level : {1, 9, 2, 8, 3, 7, 4, 6, 5}) {
    decode_with(every, level);
  }
  EXPECT_GT(largest.held(), 0u);
  EXPECT_LE(every.held(), largest.held());
}

// Decoding may start before the caller knows how many bytes it needs; whatever was decoded by
// then, and whatever the early limit, the outcome is that of the demands finally given.
TEST(Bzip2Decoding, StartedEarlyGivesWhatTheDemandsAsk) {
  // Three joined streams: 300,000 bytes in three blocks, one block of 100,000 bytes that is
  // corrupt in the bad variant, 300,000 bytes in three blocks.
  const std::string plain = random_bytes(700000, 6);
  const std::string head = bz2(plain.substr(0, 300000), 1);
  const std::string middle = bz2(plain.substr(300000, 100000), 1);
  const std::string tail = bz2(plain.substr(400000), 1);
  std::string bad_middle = middle;
  bad_middle[bad_middle.size() / 2] = static_cast<char>(bad_middle[bad_middle.size() / 2] ^ 0x04);
  const std::string good = head + middle + tail;
  const std::string bad = head + bad_middle + tail;

  const std::uint64_t needs[] = {0, 300000, 300001, 700000, 800000};
  const std::uint64_t early_limits[] = {0, 150000, UINT64_MAX};
  for (const bool corrupt : {false, true}) {
    const std::string& data = corrupt ? bad : good;
    for (const std::uint64_t need : needs) {
      for (const bool keep : {true, false}) {
        for (const std::uint64_t early_limit : early_limits) {
          for (const bool wait : {false, true}) {
            SCOPED_TRACE(std::string(corrupt ? "corrupt" : "good") + " need " +
                         std::to_string(need) + (keep ? " kept" : " counted") + " early limit " +
                         std::to_string(early_limit) + (wait ? " after a pause" : ""));
            updater::Bzip2Decoding decoding({{span_of(data), "diff"}}, early_limit);
            if (wait) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const updater::Bzip2Demand demands[] = {{need, keep}};
            if (corrupt && need > 300000) {
              try {
                decoding.finish(demands);
                ADD_FAILURE() << "the corrupt block was needed and not reported";
              } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find("the diff block"), std::string::npos)
                    << error.what();
              }
              continue;
            }
            std::vector<updater::Bzip2Output> outputs = decoding.finish(demands);
            ASSERT_EQ(outputs.size(), 1u);
            const std::uint64_t expected_size = std::min<std::uint64_t>(need, plain.size());
            EXPECT_EQ(outputs[0].size, expected_size);
            std::string bytes;
            for (const updater::BytePiece& piece : outputs[0].bytes.pieces()) {
              bytes.append(reinterpret_cast<const char*>(piece.data.get()), piece.size);
            }
            EXPECT_EQ(bytes, keep ? plain.substr(0, expected_size) : std::string());
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Header

TEST_F(BsdiffApplyTest, RefusesABadHeader) {
  const std::string zeros(24, '\0');
  struct Case {
    const char* name;
    std::string patch;
    std::string message;
  };
  const Case cases[] = {
      {"empty file", "", FORMAT_ERROR},
      {"31 bytes", std::string("BSDIFF40") + std::string(23, '\0'), FORMAT_ERROR},
      {"lower-case magic", "bsdiff40" + zeros, FORMAT_ERROR},
      {"other magic", "BSDIFF41" + zeros, FORMAT_ERROR},
      {"control length -1", "BSDIFF40" + MINUS_ONE + encode(0) + encode(0) + "junk", HEADER_ERROR},
      {"diff length -1", "BSDIFF40" + encode(0) + MINUS_ONE + encode(0) + "junk", HEADER_ERROR},
      {"new size -1", "BSDIFF40" + encode(0) + encode(0) + MINUS_ONE + "junk", HEADER_ERROR},
      {"new size most negative", "BSDIFF40" + encode(0) + encode(0) + encode(-MAX), HEADER_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.patch, c.message);
  }
}

TEST_F(BsdiffApplyTest, ExactlyAHeaderWritesAnEmptyFile) {
  EXPECT_EQ(applied("BSDIFF40" + std::string(24, '\0'), "old content"), "");
}

TEST_F(BsdiffApplyTest, ExactlyAHeaderStillNeedsTheOldFile) {
  const Result result = run("BSDIFF40" + std::string(24, '\0'), std::nullopt);
  EXPECT_EQ(result.outcome, Outcome::other_error);
  EXPECT_NE(result.message.find("old.bin"), std::string::npos) << result.message;
  EXPECT_FALSE(fs::exists(new_path()));
}

TEST_F(BsdiffApplyTest, AcceptsNegativeZeroInEveryHeaderField) {
  // A negative-zero control length: the control block is empty, so only new_size 0 can succeed.
  Patch control;
  control.control_bz = "";
  control.control_length_field = NEGATIVE_ZERO;
  control.diff = "unused";
  control.new_size = 0;
  EXPECT_EQ(applied(control.bytes(), "abc"), "");

  // A negative-zero diff length: the extra block follows the control block directly.
  Patch diff;
  diff.control = control_of({{0, 3, 0}});
  diff.diff_bz = "";
  diff.diff_length_field = NEGATIVE_ZERO;
  diff.extra = "xyz";
  diff.new_size = 3;
  EXPECT_EQ(applied(diff.bytes(), "abc"), "xyz");

  // A negative-zero new size: an empty file, whatever the blocks hold.
  Patch size;
  size.control = control_of({{1, 0, 0}});
  size.diff = "\1";
  size.new_size_field = NEGATIVE_ZERO;
  EXPECT_EQ(applied(size.bytes(), "abc"), "");
}

TEST_F(BsdiffApplyTest, BlocksDeclaredPastTheEndHoldWhatIsThere) {
  // A control length past the end makes the control block the rest of the file: the diff and
  // extra blocks are empty.
  {
    Patch patch;
    patch.control = control_of({{0, 0, 0}});
    patch.diff_bz = "";
    patch.extra_bz = "";
    patch.control_length_field = encode(MAX);  // 32 + MAX + diff length must not overflow
    patch.diff_length_field = encode(MAX);
    patch.new_size = 0;
    EXPECT_EQ(applied(patch.bytes()), "");
  }
  {
    Patch patch;
    patch.control = control_of({{3, 0, 0}});
    patch.diff_bz = "";
    patch.extra_bz = "";
    const std::string control = bz2(patch.control);
    patch.control_length_field = encode(static_cast<std::int64_t>(control.size()) + 1);
    patch.new_size = 3;
    expect_refused(patch.bytes(), DIFF_SHORT_ERROR, "abc");
  }
  // A diff length past the end makes the diff block the rest: the extra block is empty.
  {
    Patch patch;
    patch.control = control_of({{3, 0, 0}});
    patch.diff = bytes_of({1, 1, 1});
    patch.extra_bz = "";
    patch.diff_length_field = encode(static_cast<std::int64_t>(bz2(patch.diff).size()) + 1);
    patch.new_size = 3;
    EXPECT_EQ(applied(patch.bytes(), "abc"), "bcd");
  }
  {
    Patch patch;
    patch.control = control_of({{3, 0, 0}});
    patch.diff = bytes_of({1, 1, 1});
    patch.extra_bz = "";
    patch.diff_length_field = encode(MAX);
    patch.new_size = 3;
    EXPECT_EQ(applied(patch.bytes(), "abc"), "bcd");
  }
  {
    Patch patch;
    patch.control = control_of({{0, 3, 0}});
    patch.extra = "xyz";
    patch.diff_length_field = encode(MAX);
    patch.new_size = 3;
    expect_refused(patch.bytes(), EXTRA_SHORT_ERROR, "abc");
  }
}

// ---------------------------------------------------------------------------------------------
// Triples

TEST_F(BsdiffApplyTest, AppliesAddCopyAndSeek) {
  Patch patch;
  // "hello world" -> "HELLO, new world!": the first triple adds over old bytes 0..4, copies
  // new text and skips the old space; the second takes "world" unchanged and copies the "!".
  const std::string old = "hello world";
  patch.control = control_of({{5, 6, 1}, {5, 1, 0}});
  patch.diff = bytes_of({'H' - 'h', 'E' - 'e', 'L' - 'l', 'L' - 'l', 'O' - 'o', 0, 0, 0, 0, 0});
  patch.extra = ", new !";
  patch.new_size = 17;
  EXPECT_EQ(applied(patch.bytes(), old), "HELLO, new world!");
}

// Observers see exactly the bytes the applier used and wrote, and the new file's observer is not
// called for a patch that fails.
TEST_F(BsdiffApplyTest, ObserversSeeTheOldAndTheNewBytes) {
  Patch patch;
  patch.control = control_of({{5, 6, 1}, {5, 1, 0}});
  patch.diff = bytes_of({'H' - 'h', 'E' - 'e', 'L' - 'l', 'L' - 'l', 'O' - 'o', 0, 0, 0, 0, 0});
  patch.extra = ", new !";
  patch.new_size = 17;
  std::string seen_old = "<not called>";
  std::string seen_new = "<not called>";
  updater::BsdiffByteObservers observers;
  observers.old_bytes = [&](std::span<const std::uint8_t> bytes) {
    seen_old.assign(bytes.begin(), bytes.end());
  };
  observers.new_bytes = [&](std::span<const std::uint8_t> bytes) {
    seen_new.assign(bytes.begin(), bytes.end());
  };
  write_file(old_path(), "hello world");
  write_file(patch_path(), patch.bytes());
  updater::apply_bsdiff(old_path(), patch_path(), new_path(), observers);
  EXPECT_EQ(seen_old, "hello world");
  EXPECT_EQ(seen_new, "HELLO, new world!");
  EXPECT_EQ(read_file(new_path()), "HELLO, new world!");

  seen_new = "<not called>";
  patch.new_size = 18;  // one byte more than the triples fill
  write_file(patch_path(), patch.bytes());
  EXPECT_THROW(updater::apply_bsdiff(old_path(), patch_path(), dir_ / "other.bin", observers),
               updater::UpdateApplyError);
  EXPECT_EQ(seen_new, "<not called>");
  EXPECT_FALSE(fs::exists(dir_ / "other.bin"));
}

TEST_F(BsdiffApplyTest, AddWrapsAroundAndUsesZeroOutsideTheOldFile) {
  struct Case {
    const char* name;
    std::vector<Triple> triples;
    std::string diff;
    std::string expected;
  };
  const std::string old = bytes_of({2, 10, 20, 30});
  const Case cases[] = {
      {"255 + 2 wraps to 1", {{1, 0, 0}}, bytes_of({255}), bytes_of({1})},
      {"whole old file", {{4, 0, 0}}, bytes_of({1, 1, 1, 1}), bytes_of({3, 11, 21, 31})},
      {"past the end reads 0",
       {{6, 0, 0}},
       bytes_of({1, 1, 1, 1, 7, 8}),
       bytes_of({3, 11, 21, 31, 7, 8})},
      {"before the start reads 0",
       {{0, 0, -2}, {4, 0, 0}},
       bytes_of({5, 6, 1, 1}),
       bytes_of({5, 6, 3, 11})},
      {"straddles both ends",
       {{0, 0, -1}, {6, 0, 0}},
       bytes_of({9, 1, 1, 1, 1, 9}),
       bytes_of({9, 3, 11, 21, 31, 9})},
      {"seek forward past the end", {{1, 0, 10}, {1, 0, 0}}, bytes_of({1, 5}), bytes_of({3, 5})},
      {"seek back into the file",
       {{2, 0, 10}, {1, 0, -11}, {1, 0, 0}},
       bytes_of({0, 0, 4, 4}),
       bytes_of({2, 10, 4, 24})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.control = control_of(c.triples);
    patch.diff = c.diff;
    patch.new_size = static_cast<std::int64_t>(c.expected.size());
    EXPECT_EQ(applied(patch.bytes(), old), c.expected);
  }
}

TEST_F(BsdiffApplyTest, HugeSeeksKeepTheOldPositionExact) {
  // Old positions 2^63 and 2^64 lie past the end; a 64-bit position would wrap 2^64 to 0 and
  // read old byte 0 there. The last triple lands back on old byte 4.
  const std::string old = bytes_of({50, 51, 52, 53, 54});
  Patch patch;
  patch.control = control_of({{1, 0, MAX}, {1, 0, MAX}, {1, 0, -MAX}, {1, 0, -MAX}, {1, 0, 0}});
  patch.diff = bytes_of({1, 1, 1, 1, 1});
  patch.new_size = 5;
  EXPECT_EQ(applied(patch.bytes(), old), bytes_of({51, 1, 1, 1, 55}));

  // A seek to -(2^63 - 1) and back.
  Patch back;
  back.control = control_of({{0, 0, -MAX}, {1, 0, MAX - 1}, {1, 0, 0}});
  back.diff = bytes_of({7, 1});
  back.new_size = 2;
  EXPECT_EQ(applied(back.bytes(), old), bytes_of({7, 51}));
}

TEST_F(BsdiffApplyTest, RefusesLengthsOutsideTheOutput) {
  struct Case {
    const char* name;
    std::vector<Triple> triples;
    std::int64_t new_size;
    std::string message;
  };
  const Case cases[] = {
      {"add ends exactly at new_size", {{10, 0, 0}}, 10, ""},
      {"add and copy end exactly at new_size", {{4, 6, 0}}, 10, ""},
      {"add and copy one byte past, each alone fits", {{5, 6, 0}}, 10, RANGE_ERROR},
      {"add one past", {{11, 0, 0}}, 10, RANGE_ERROR},
      {"copy one past", {{0, 11, 0}}, 10, RANGE_ERROR},
      {"second triple one past", {{4, 0, 0}, {3, 4, 0}}, 10, RANGE_ERROR},
      {"negative add", {{-1, 0, 0}}, 10, RANGE_ERROR},
      {"negative copy", {{0, -1, 0}}, 10, RANGE_ERROR},
      {"negative add within a valid total", {{-1, 5, 0}}, 10, RANGE_ERROR},
      {"largest add and copy", {{MAX, MAX, 0}}, 10, RANGE_ERROR},
      {"largest add plus one", {{MAX, 1, 0}}, 10, RANGE_ERROR},
      {"largest copy after one byte", {{1, 0, 0}, {0, MAX, 0}}, 10, RANGE_ERROR},
      // Nothing is allocated for the output, so the largest size is refused by its triples.
      {"largest add against largest size", {{MAX, 1, 0}}, MAX, RANGE_ERROR},
      {"largest copy after one byte of the largest size",
       {{1, 0, 0}, {0, MAX, 0}},
       MAX,
       RANGE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.control = control_of(c.triples);
    patch.diff = std::string(10, '\1');
    patch.extra = std::string(10, 'x');
    patch.new_size = c.new_size;
    if (c.message.empty()) {
      EXPECT_EQ(applied(patch.bytes(), "0123456789").size(), static_cast<std::size_t>(c.new_size));
    } else {
      expect_refused(patch.bytes(), c.message, "0123456789");
    }
  }
}

TEST_F(BsdiffApplyTest, RefusesAControlBlockThatRunsOut) {
  struct Case {
    const char* name;
    std::string control;
    std::int64_t new_size;
  };
  const std::string one = control_of({{2, 0, 0}});
  const Case cases[] = {
      {"empty control block", "", 1},
      {"output still missing after the last triple", one, 4},
      {"partial triple", one + std::string(23, '\0'), 4},
      {"only empty triples", control_of(std::vector<Triple>(1000, Triple{0, 0, 5})), 1},
      {"empty triples while output is missing",
       one + control_of(std::vector<Triple>(1000, Triple{0, 0, -1})), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.control = c.control;
    patch.diff = std::string(8, '\0');
    patch.new_size = c.new_size;
    expect_refused(patch.bytes(), CONTROL_ERROR, "abcdefgh");
  }
}

TEST_F(BsdiffApplyTest, EmptyTriplesMoveTheOldPosition) {
  // Triples that make nothing (bsdiff writes runs of them) only move the old position.
  Patch patch;
  patch.control = control_of({{0, 0, 2}, {0, 0, 1}, {1, 0, 0}, {0, 0, -3}, {0, 0, 1}, {1, 0, 0}});
  patch.diff = bytes_of({0, 0});
  patch.new_size = 2;
  EXPECT_EQ(applied(patch.bytes(), "abcd"), "dc");

  // Any number of them is walked, before the first productive triple or between two: Debian's
  // bsdiff writes hundreds in a row while it walks through a zero run.
  const std::vector<Triple> sixteen(16, Triple{0, 0, 1});
  const std::vector<Triple> one{{1, 0, 0}};
  struct Case {
    const char* name;
    std::vector<std::vector<Triple>> parts;
    std::string expected;
  };
  const Case cases[] = {
      {"16 before the first", {sixteen, one}, "q"},
      {"17 before the first", {sixteen, {{0, 0, 1}}, one}, "r"},
      {"32 after one productive", {one, sixteen, sixteen, one}, "a7"},
      {"33 after one productive", {one, sixteen, sixteen, {{0, 0, 1}}, one}, "a8"},
      {"300 after one productive",
       {one, std::vector<Triple>(300, Triple{0, 0, 1}), {{0, 0, -300}}, one},
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Triple> triples;
    for (const std::vector<Triple>& part : c.parts) {
      triples.insert(triples.end(), part.begin(), part.end());
    }
    Patch patch;
    patch.control = control_of(triples);
    patch.diff = std::string(2, '\0');
    patch.new_size = static_cast<std::int64_t>(c.expected.size());
    EXPECT_EQ(applied(patch.bytes(), "abcdefghijklmnopqrstuvwxyz0123456789"), c.expected);
  }
}

TEST_F(BsdiffApplyTest, IgnoresWhatFollowsACompleteOutput) {
  Patch patch;
  // Garbage triples after the output is complete, and unused diff and extra bytes.
  patch.control = control_of({{2, 1, 0}, {-5, -5, 0}}) + "partial";
  patch.diff = bytes_of({1, 1, 9, 9, 9});
  patch.extra = "XYZ";
  patch.new_size = 3;
  EXPECT_EQ(applied(patch.bytes(), "ab"), "bcX");

  Patch nothing;
  nothing.control = control_of({{5, 0, 0}, {-1, 0, 0}});
  nothing.diff = "12345";
  nothing.new_size = 0;
  EXPECT_EQ(applied(nothing.bytes(), "ab"), "");
}

TEST_F(BsdiffApplyTest, ShortDiffOrExtraBlockWritesNothing) {
  struct Case {
    const char* name;
    std::vector<Triple> triples;
    std::string diff;
    std::string extra;
    std::int64_t new_size;
    std::string message;
  };
  const Case cases[] = {
      {"diff one byte short", {{4, 0, 0}}, "\1\1\1", "", 4, DIFF_SHORT_ERROR},
      {"diff empty", {{1, 0, 0}}, "", "", 1, DIFF_SHORT_ERROR},
      {"extra one byte short", {{0, 4, 0}}, "", "xyz", 4, EXTRA_SHORT_ERROR},
      {"extra short in a later triple", {{1, 1, 0}, {1, 2, 0}}, "\1\1", "xy", 5, EXTRA_SHORT_ERROR},
      // The first fault in triple order decides.
      {"short diff before a range fault", {{2, 0, 0}, {9, 0, 0}}, "\1", "", 4, DIFF_SHORT_ERROR},
      {"range fault before a short diff",
       {{1, 0, 0}, {9, 0, 0}, {5, 0, 0}},
       "\1",
       "",
       4,
       RANGE_ERROR},
      {"short diff before a control fault", {{1, 0, 0}}, "", "", 4, DIFF_SHORT_ERROR},
      {"short extra before a short diff", {{0, 1, 0}, {2, 0, 0}}, "\1", "", 3, EXTRA_SHORT_ERROR},
      {"short extra before a control fault", {{0, 2, 0}}, "", "x", 4, EXTRA_SHORT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.control = control_of(c.triples);
    patch.diff = c.diff;
    patch.extra = c.extra;
    patch.new_size = c.new_size;
    expect_refused(patch.bytes(), c.message, "abcd");
  }
}

TEST_F(BsdiffApplyTest, FailureLeavesAnExistingNewFileAlone) {
  Patch patch;
  patch.control = control_of({{4, 0, 0}});
  patch.diff = "\1";
  patch.new_size = 4;
  write_file(new_path(), "previous");
  write_file(old_path(), "abcd");
  write_file(patch_path(), patch.bytes());
  EXPECT_THROW(updater::apply_bsdiff(old_path(), patch_path(), new_path()),
               updater::UpdateApplyError);
  EXPECT_EQ(read_file(new_path()), "previous");
}

// ---------------------------------------------------------------------------------------------
// bzip2 blocks

TEST_F(BsdiffApplyTest, JoinsConcatenatedStreams) {
  Patch patch;
  const std::string control = control_of({{3, 2, 0}, {1, 3, 0}});
  patch.control_bz = bz2(control.substr(0, 10)) + bz2("") + bz2(control.substr(10));
  patch.diff_bz = bz2(bytes_of({1, 1})) + bz2(bytes_of({1, 1}));
  patch.extra_bz = bz2("") + bz2("X") + bz2("YZ") + bz2("WV");
  patch.new_size = 9;
  EXPECT_EQ(applied(patch.bytes(), "abcd"), "bcdXYeZWV");
}

TEST_F(BsdiffApplyTest, ReportsCorruptOrCutOffBlocksNamingTheBlock) {
  Patch good;
  good.control = control_of({{4, 2, 0}});
  good.diff = std::string(4, '\1');
  good.extra = "xy";
  good.new_size = 6;
  const std::string control = bz2(good.control);
  const std::string diff = bz2(good.diff);
  const std::string extra = bz2(good.extra);
  // Far more decoded control data than the walk reads: its end is only reached by decoding on.
  const std::string long_control = bz2(good.control + random_bytes(200000, 5));
  // The stream's combined checksum sits in the last 32 bits before the padding.
  std::string bad_stream_crc = diff;
  bad_stream_crc[bad_stream_crc.size() - 2] =
      static_cast<char>(bad_stream_crc[bad_stream_crc.size() - 2] ^ 0x01);
  std::string flipped_diff = diff;
  flipped_diff[flipped_diff.size() / 2] =
      static_cast<char>(flipped_diff[flipped_diff.size() / 2] ^ 0x10);

  struct Case {
    const char* name;
    std::optional<std::string> control, diff, extra;
    std::string block;
  };
  const Case cases[] = {
      {"control not bzip2", std::string("not bzip2 data at all"), {}, {}, "control"},
      {"control cut off", control.substr(0, control.size() - 5), {}, {}, "control"},
      {"control cut off after the used triples",
       long_control.substr(0, long_control.size() - 5),
       {},
       {},
       "control"},
      {"diff cut off", {}, diff.substr(0, diff.size() - 1), {}, "diff"},
      {"diff cut after its header", {}, diff.substr(0, 4), {}, "diff"},
      {"diff corrupt", {}, flipped_diff, {}, "diff"},
      {"diff stream checksum wrong", {}, bad_stream_crc, {}, "diff"},
      {"extra cut off", {}, {}, extra.substr(0, extra.size() - 3), "extra"},
      {"extra followed by junk", {}, {}, extra + "junk", "extra"},
      {"second stream cut off", {}, diff + bz2("more").substr(0, 20), {}, "diff"},
      // The order of the blocks decides which error is reported.
      {"all three corrupt", std::string("xx"), std::string("yy"), std::string("zz"), "control"},
      {"diff and extra corrupt", {}, std::string("yy"), std::string("zz"), "diff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch = good;
    patch.control_bz = c.control.value_or(control);
    patch.diff_bz = c.diff.value_or(diff);
    patch.extra_bz = c.extra.value_or(extra);
    expect_bzip2_error(patch.bytes(), c.block, "abcd");
  }
  // And the good patch does apply.
  Patch patch = good;
  EXPECT_EQ(applied(patch.bytes(), "abcd"), "bcdexy");
}

// The old file is read while the blocks decode; a missing one is still reported after them.
TEST_F(BsdiffApplyTest, DecodingErrorsComeBeforeTheOldFilesErrors) {
  Patch patch;
  patch.control = control_of({{1, 0, 0}});
  patch.diff = "\1";
  patch.new_size = 1;
  patch.extra_bz = "BZh9 but nothing else";
  expect_bzip2_error(patch.bytes(), "extra", std::nullopt);
}

TEST_F(BsdiffApplyTest, FileErrorsNameTheFile) {
  Patch patch;
  patch.control = control_of({{1, 0, 0}});
  patch.diff = "\1";
  patch.new_size = 1;

  Result missing_old = run(patch.bytes(), std::nullopt);
  EXPECT_EQ(missing_old.outcome, Outcome::other_error);
  EXPECT_NE(missing_old.message.find("old.bin"), std::string::npos) << missing_old.message;

  fs::remove(patch_path());
  write_file(old_path(), "a");
  try {
    updater::apply_bsdiff(old_path(), patch_path(), new_path());
    ADD_FAILURE() << "a missing patch file was accepted";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("update.patch"), std::string::npos) << error.what();
  }

  // The new file's parent folder exists as a file.
  write_file(dir_ / "blocker", "");
  write_file(patch_path(), patch.bytes());
  try {
    updater::apply_bsdiff(old_path(), patch_path(), dir_ / "blocker" / "new.bin");
    ADD_FAILURE() << "a new file under a regular file was written";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("blocker"), std::string::npos) << error.what();
  }
}

#ifndef _WIN32
// The old file is an installed file: a FIFO there would make the applier wait for a writer that
// may never come, and a device would pass for an empty or endless file. Refused without waiting,
// also behind a link, with no new file written.
TEST_F(BsdiffApplyTest, AnOldFileThatIsAFifoOrADeviceIsRefusedWithoutWaiting) {
  Patch patch;
  patch.control = control_of({{1, 0, 0}});
  patch.diff = "\1";
  patch.new_size = 1;
  write_file(patch_path(), patch.bytes());
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link to a fifo");
  fs::create_symlink("/dev/null", dir_ / "link to a device");
  for (const fs::path& old_file : {fifo, dir_ / "link to a fifo", dir_ / "link to a device"}) {
    SCOPED_TRACE(old_file.filename().string());
    fs::remove(new_path());
    bool refused = false;
    const bool in_time = test_support::returns_without_a_writer(fifo, [&] {
      try {
        updater::apply_bsdiff(old_file, patch_path(), new_path());
      } catch (const fs::filesystem_error& error) {
        refused = true;
        EXPECT_EQ(error.path1(), old_file);
      }
    });
    EXPECT_TRUE(in_time) << "the applier waited for a writer";
    EXPECT_TRUE(refused);
    EXPECT_FALSE(fs::exists(new_path()));
  }
}
#endif

TEST_F(BsdiffApplyTest, CreatesMissingFoldersAndReplacesTheNewFile) {
  Patch patch;
  patch.control = control_of({{0, 3, 0}});
  patch.extra = "new";
  patch.new_size = 3;
  write_file(old_path(), "");
  write_file(patch_path(), patch.bytes());
  const fs::path deep = dir_ / "a" / "b" / "c" / "new.bin";
  updater::apply_bsdiff(old_path(), patch_path(), deep);
  EXPECT_EQ(read_file(deep), "new");
  write_file(deep, "a much longer previous content");
  updater::apply_bsdiff(old_path(), patch_path(), deep);
  EXPECT_EQ(read_file(deep), "new");
}

TEST_F(BsdiffApplyTest, DecodesManyBzip2BlocksInOrder) {
  // Level 1 cuts the data into 100 kB bzip2 blocks, which are decoded on several threads.
  const std::string old = random_bytes(1 << 20, 1);
  const std::string diff = random_bytes(1 << 20, 2);
  const std::string extra = random_bytes(300000, 3);
  std::string expected(old.size() + extra.size(), '\0');
  for (std::size_t i = 0; i < old.size(); ++i) {
    expected[i] = static_cast<char>(old[i] + diff[i]);
  }
  std::copy(extra.begin(), extra.end(), expected.begin() + static_cast<std::ptrdiff_t>(old.size()));
  Patch patch;
  patch.control = control_of({{static_cast<std::int64_t>(old.size()), 300000, 0}});
  patch.diff_bz = bz2(diff.substr(0, 500000), 1) + bz2(diff.substr(500000), 1);
  patch.extra_bz = bz2(extra, 1);
  patch.new_size = static_cast<std::int64_t>(expected.size());
  EXPECT_EQ(applied(patch.bytes(), old), expected);

  // Thousands of tiny joined streams, as a patch writer that flushes often would make.
  std::string joined;
  for (std::size_t at = 0; at < extra.size(); at += 100) {
    joined += bz2(extra.substr(at, 100), 1);
  }
  patch.extra_bz = joined;
  EXPECT_EQ(applied(patch.bytes(), old), expected);

  // More streams than a layout is kept for: decoded front to back, to the same bytes.
  const std::size_t count = updater::MAX_LOCATED_BLOCKS + 1;
  const std::string tiny = bz2("z");
  std::string many;
  for (std::size_t i = 0; i < count; ++i) {
    many += tiny;
  }
  Patch only_extra;
  only_extra.control = control_of({{0, static_cast<std::int64_t>(count), 0}});
  only_extra.extra_bz = many;
  only_extra.new_size = static_cast<std::int64_t>(count);
  EXPECT_EQ(applied(only_extra.bytes(), ""), std::string(count, 'z'));

  // A corrupt block among the needed ones is reported as libbz2 reports it for the whole data.
  std::string corrupt = *patch.diff_bz;
  corrupt[corrupt.size() / 3] = static_cast<char>(corrupt[corrupt.size() / 3] ^ 0x01);
  patch.diff_bz = corrupt;
  expect_bzip2_error(patch.bytes(), "diff", old);
}

TEST_F(BsdiffApplyTest, StopsDecodingAfterTheLastUsedBlock) {
  // The triples use the first 1000 diff bytes; a corrupt bzip2 block far behind them is never
  // needed, so it is not examined.
  const std::string diff = random_bytes(1 << 20, 4);
  std::string compressed = bz2(diff, 1);
  const std::size_t late = compressed.size() - compressed.size() / 8;  // inside the last blocks
  compressed[late] = static_cast<char>(compressed[late] ^ 0x01);
  Patch patch;
  patch.control = control_of({{1000, 0, 0}});
  patch.diff_bz = compressed;
  patch.new_size = 1000;
  EXPECT_EQ(applied(patch.bytes(), ""), diff.substr(0, 1000));
}

TEST_F(BsdiffApplyTest, TestsTheControlStreamAfterTheUsedTriplesUpToALimit) {
  // The first triple fills the output. The control data after it is never walked, but its bzip2
  // stream must still end properly; more than 64 MiB of it is refused as a corrupt control block,
  // so that decoding it stays cheap.
  constexpr std::size_t LIMIT = std::size_t{64} << 20;
  enum class Expect { applies, bzip2_error, control_error };
  struct Case {
    const char* name;
    std::size_t unused;  // decoded control bytes after the used triple
    bool cut;            // the stream loses its end-of-stream marker
    Expect expect;
  };
  const std::string ZEROS(std::size_t{4} << 20, '\0');
  const std::string ZEROS_BZ = bz2(ZEROS);
  const Case cases[] = {
      {"at the limit", LIMIT, false, Expect::applies},
      {"at the limit, stream cut", LIMIT, true, Expect::bzip2_error},
      {"one byte over the limit", LIMIT + 1, false, Expect::control_error},
      {"far over the limit, stream cut", LIMIT + (std::size_t{8} << 20), true,
       Expect::control_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined streams decode to their contents in order, so one compressed piece serves them all.
    std::string compressed = bz2(control_of({{0, 2, 0}}));
    for (std::size_t i = 0; i < c.unused / ZEROS.size(); ++i) {
      compressed += ZEROS_BZ;
    }
    if (c.unused % ZEROS.size() != 0) {
      compressed += bz2(std::string(c.unused % ZEROS.size(), '\0'));
    }
    if (c.cut) {
      compressed.resize(compressed.size() - 5);
    }
    Patch patch;
    patch.control_bz = compressed;
    patch.extra = "xy";
    patch.new_size = 2;
    switch (c.expect) {
      case Expect::applies:
        EXPECT_EQ(applied(patch.bytes(), "ab"), "xy");
        break;
      case Expect::bzip2_error:
        expect_bzip2_error(patch.bytes(), "control", "ab");
        break;
      case Expect::control_error:
        expect_refused(patch.bytes(), CONTROL_ERROR, "ab");
        break;
    }
  }
}

TEST_F(BsdiffApplyTest, AppliesAControlBlockTooLongToKeep) {
  // Far more decoded triples than the survey keeps: the applier decodes the control block again
  // for applying instead of keeping it from the first walk.
  constexpr std::int64_t count = 720000;
  const std::string old = random_bytes(count, 6);
  std::vector<Triple> triples(count, Triple{1, 0, 0});
  triples[1] = Triple{1, 0, 5};  // old byte 7 follows old byte 1
  triples[2] = Triple{1, 0, -5};
  Patch patch;
  patch.control = control_of(triples);
  patch.diff = std::string(count, '\0');
  patch.new_size = count;
  std::string expected = old;
  expected[2] = old[7];
  EXPECT_TRUE(applied(patch.bytes(), old) == expected);
}

// ---------------------------------------------------------------------------------------------
// Hostile patches: they must end cleanly (and quickly), never by exhausting memory.

std::string zero_bomb(std::size_t gigabytes_times_4) {
  // One stream of 4 MiB zeros compresses to a few dozen bytes; joined streams multiply it.
  const std::string stream = bz2(std::string(std::size_t{4} << 20, '\0'));
  std::string bomb;
  for (std::size_t i = 0; i < gigabytes_times_4 * 256; ++i) {
    bomb += stream;
  }
  return bomb;
}

TEST_F(BsdiffApplyTest, HostilePatchesEndCleanly) {
  const std::string one_gigabyte = zero_bomb(1);  // 1 GiB of zeros from a few kB
  ASSERT_LT(one_gigabyte.size(), std::size_t{64} << 10);

  // A diff block of 1 GiB zeros of which three bytes are used.
  Patch diff_bomb;
  diff_bomb.control = control_of({{3, 0, 0}});
  diff_bomb.diff_bz = one_gigabyte;
  diff_bomb.new_size = 3;
  EXPECT_EQ(applied(diff_bomb.bytes(), "abc"), "abc");

  // The same as the extra block, with a control block that runs out.
  Patch extra_bomb;
  extra_bomb.control = control_of({{0, 3, 0}});
  extra_bomb.extra_bz = one_gigabyte;
  extra_bomb.new_size = std::int64_t{1} << 30;
  expect_refused(extra_bomb.bytes(), CONTROL_ERROR, "abc");

  // A control block of 1 GiB zeros: empty triples only.
  Patch control_bomb;
  control_bomb.control_bz = one_gigabyte;
  control_bomb.new_size = 1000;
  expect_refused(control_bomb.bytes(), CONTROL_ERROR, "abc");

  // An enormous new size with tiny blocks.
  struct Case {
    const char* name;
    std::vector<Triple> triples;
    std::int64_t new_size;
    std::string message;
  };
  const std::int64_t huge = std::int64_t{1} << 62;
  const Case cases[] = {
      // Nothing is allocated for the size: the triples' first fault is the error, before a
      // byte is written.
      {"control runs out", {{1, 0, 0}}, huge, CONTROL_ERROR},
      {"range fault", {{1, 0, 0}, {huge, 0, 0}}, huge, RANGE_ERROR},
      {"control runs out, a size that can be reserved",
       {{1, 0, 0}},
       std::int64_t{1} << 30,
       CONTROL_ERROR},
      {"one triple claims it all", {{huge, 0, 0}}, huge, DIFF_SHORT_ERROR},
      {"half from the diff, half from the extra",
       {{huge / 2, huge / 2, 0}},
       huge,
       DIFF_SHORT_ERROR},
      {"a gigabyte the diff cannot fill",
       {{std::int64_t{1} << 30, 0, 0}},
       std::int64_t{1} << 30,
       DIFF_SHORT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    patch.control = control_of(c.triples);
    patch.diff = "\1";
    patch.new_size = c.new_size;
    expect_refused(patch.bytes(), c.message, "abc");
  }
}

// ---------------------------------------------------------------------------------------------
// Patches made by the bsdiff command

std::string edited(const std::string& old, std::uint32_t seed, int edits, std::size_t appended) {
  std::mt19937 random(seed);
  std::string result = old;
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = random() % result.size();
    switch (random() % 3) {
      case 0:  // a few changed bytes, as when an address moves
        for (std::size_t k = 0; k < 4 && at + k < result.size(); ++k) {
          result[at + k] = static_cast<char>(result[at + k] + 1 + static_cast<int>(random() % 7));
        }
        break;
      case 1:  // inserted bytes
        result.insert(at, random_bytes(1 + random() % 500, random()));
        break;
      default:  // deleted bytes
        result.erase(at, 1 + random() % 2000);
        break;
    }
  }
  return result + random_bytes(appended, seed + 1);
}

TEST_F(BsdiffApplyTest, AppliesPatchesMadeByTheBsdiffCommand) {
#ifdef _WIN32
  GTEST_SKIP() << "Debian's bsdiff is a Linux program that a Windows test program cannot run; "
                  "the patches it writes are applied by this test on Linux";
#endif
  if (!fs::exists("/usr/bin/bsdiff")) {
    GTEST_SKIP() << "/usr/bin/bsdiff is not installed";
  }
  // An old file shaped like a binary: stretches of random data, repeated records and zeros.
  std::string old;
  for (std::uint32_t i = 0; old.size() < (1u << 20); ++i) {
    old += random_bytes(3000, i);
    for (int k = 0; k < 40; ++k) {
      old += "record " + std::to_string(i * 40 + k) + std::string(20, '\0');
    }
  }
  struct Case {
    const char* name;
    std::string new_content;
  };
  const Case cases[] = {
      {"scattered edits, inserts and deletes", edited(old, 7, 200, 0)},
      {"edits and a large new tail", edited(old, 8, 50, 400000)},
      {"mostly new data", random_bytes(300000, 9) + old.substr(0, 1000)},
      {"a much smaller file", old.substr(500000, 4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(old_path(), old);
    write_file(dir_ / "new.expected", c.new_content);
    const auto made =
        test_support::run_command({"/usr/bin/bsdiff", old_path().string(),
                                   (dir_ / "new.expected").string(), patch_path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    updater::apply_bsdiff(old_path(), patch_path(), new_path());
    EXPECT_TRUE(read_file(new_path()) == c.new_content);
    fs::remove(new_path());
  }
}

// ---------------------------------------------------------------------------------------------
// Streaming: files and blocks far larger than what the applier holds at once

// What the plain algorithm makes of `triples`: old positions outside the old file add 0.
std::string reference_apply(const std::string& old, const std::vector<Triple>& triples,
                            const std::string& diff, const std::string& extra) {
  std::string out;
  std::int64_t old_pos = 0;
  std::size_t diff_pos = 0;
  std::size_t extra_pos = 0;
  for (const Triple& triple : triples) {
    for (std::int64_t i = 0; i < triple.add; ++i) {
      const std::int64_t at = old_pos + i;
      const char base = at >= 0 && at < static_cast<std::int64_t>(old.size()) ? old[at] : 0;
      out += static_cast<char>(base + diff[diff_pos++]);
    }
    out.append(extra, extra_pos, static_cast<std::size_t>(triple.copy));
    extra_pos += static_cast<std::size_t>(triple.copy);
    old_pos += triple.add + triple.seek;
  }
  return out;
}

// A diff block of `size` bytes, mostly zeros (as for an old file barely changed) with a changed
// byte every `every` bytes; `every` 1 gives random bytes throughout.
std::string diff_bytes(std::size_t size, std::size_t every, std::uint32_t seed) {
  if (every == 1) {
    return random_bytes(size, seed);
  }
  std::string diff(size, '\0');
  std::mt19937 random(seed);
  for (std::size_t at = 0; at < size; at += every) {
    diff[at] = static_cast<char>(1 + random() % 255);
  }
  return diff;
}

// Reading two sources in uneven steps, one after the other, gives exactly their bytes, and the
// end of each, whether the blocks are decoded ahead (many blocks; thousands of joined streams;
// blocks that decode to far more than a block may hold ahead) or front to back (bytes after the
// last stream, which only the final test finds).
TEST(Bzip2Window, GivesEverySourceInOrderInAnySteps) {
  const std::string dense = random_bytes(3 << 20, 21);
  const std::string sparse = diff_bytes(24 << 20, 50000, 22);
  const std::string small = random_bytes(200000, 23);
  std::string joined;
  for (std::size_t at = 0; at < small.size(); at += 100) {
    joined += bz2(small.substr(at, 100), 1);
  }
  struct Case {
    const char* name;
    std::string first_bz, first, second_bz, second;
    bool final_test_fails;
  };
  const Case cases[] = {
      {"many blocks and joined streams", bz2(dense, 1), dense, joined, small, false},
      {"blocks larger than they may hold ahead", bz2(sparse), sparse, bz2(dense, 1), dense, false},
      {"bytes after the last stream", bz2(dense, 1) + "trailing", dense, joined, small, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool locate : {true, false}) {
      SCOPED_TRACE(locate ? "decoded ahead" : "front to back");
      updater::Bzip2Window window(
          {{std::span(reinterpret_cast<const std::uint8_t*>(c.first_bz.data()), c.first_bz.size()),
            "diff"},
           {std::span(reinterpret_cast<const std::uint8_t*>(c.second_bz.data()),
                      c.second_bz.size()),
            "extra"}},
          locate);
      const std::string* expected[] = {&c.first, &c.second};
      std::string got[2];
      std::mt19937 random(7);
      for (bool more = true; more;) {
        more = false;
        for (std::size_t source = 0; source < 2; ++source) {
          const std::size_t left = expected[source]->size() - got[source].size();
          if (left == 0) {
            continue;
          }
          more = true;
          const std::uint64_t step = std::min<std::uint64_t>(left, 1 + random() % 700000);
          for (std::uint64_t taken = 0; taken < step;) {
            const std::span<const std::uint8_t> run = window.next(source, step - taken);
            ASSERT_FALSE(run.empty());
            got[source].append(reinterpret_cast<const char*>(run.data()), run.size());
            taken += run.size();
          }
        }
      }
      EXPECT_TRUE(got[0] == c.first);
      EXPECT_TRUE(got[1] == c.second);
      window.finish(1);
      if (c.final_test_fails && !locate) {
        EXPECT_THROW(window.finish(0), std::runtime_error);
      } else if (!c.final_test_fails) {
        window.finish(0);
        EXPECT_TRUE(window.next(0, 1).empty());
      }
    }
  }
}

class BsdiffStreamTest : public BsdiffApplyTest {
 protected:
  // Old and new files of several MiB, the diff block in bzip2 blocks of 100 kB (dense) or of
  // 900 kB that decode to many MiB each (sparse), triples that seek forward and back across
  // everything decoded ahead, past the end of the old file and before its start.
  void SetUp() override {
    old_ = random_bytes(6 << 20, 31);
    const std::int64_t mib = 1 << 20;
    triples_ = {
        {2 * mib, 300000, mib},                // old 0 .. 2 MiB, then on to 3 MiB
        {3 * mib / 2, 0, -4 * mib},            // old 3 .. 4.5 MiB, then back to 0.5 MiB
        {2 * mib, 1200000, 100 * mib},         // old 0.5 .. 2.5 MiB, then far past the end
        {1000, 0, -(102 * mib + 500 + 1000)},  // outside the old file, then before its start
        {1000, 10, 0},                         // half before the start, half from old byte 0
    };
    std::int64_t adds = 0;
    std::int64_t copies = 0;
    for (const Triple& triple : triples_) {
      adds += triple.add;
      copies += triple.copy;
    }
    diff_sizes_ = static_cast<std::size_t>(adds);
    extra_ = random_bytes(static_cast<std::size_t>(copies), 32);
  }

  Patch patch_with(const std::string& diff, int level) const {
    Patch patch;
    patch.control = control_of(triples_);
    patch.diff_bz = bz2(diff, level);
    patch.extra_bz = bz2(extra_, 1);
    patch.new_size =
        static_cast<std::int64_t>(reference_apply(old_, triples_, diff, extra_).size());
    return patch;
  }

  // Everything in the new file's folder: nothing is left there beside the new file.
  std::vector<std::string> staged_names() const {
    std::vector<std::string> names;
    if (fs::exists(new_path().parent_path())) {
      for (const fs::directory_entry& entry : fs::directory_iterator(new_path().parent_path())) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  std::string old_;
  std::vector<Triple> triples_;
  std::size_t diff_sizes_ = 0;
  std::string extra_;
};

TEST_F(BsdiffStreamTest, AppliesFilesLargerThanWhatItHolds) {
  struct Case {
    const char* name;
    std::size_t every;  // a changed diff byte every so many bytes
    int level;
  };
  const Case cases[] = {
      {"dense diff in many small blocks", 1, 1},
      {"sparse diff in blocks that decode to many MiB", 4096, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = diff_bytes(diff_sizes_, c.every, 33);
    const std::string expected = reference_apply(old_, triples_, diff, extra_);
    write_file(old_path(), old_);
    write_file(patch_path(), patch_with(diff, c.level).bytes());
    std::string seen_old;
    std::string seen_new;
    std::size_t new_pieces = 0;
    updater::BsdiffByteObservers observers;
    observers.old_bytes = [&](std::span<const std::uint8_t> bytes) {
      seen_old.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    observers.new_bytes = [&](std::span<const std::uint8_t> bytes) {
      seen_new.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ++new_pieces;
    };
    observers.restart = [&] { ADD_FAILURE() << "started again"; };
    fs::remove(new_path());
    updater::apply_bsdiff(old_path(), patch_path(), new_path(), observers);
    EXPECT_TRUE(read_file(new_path()) == expected);
    EXPECT_TRUE(seen_new == expected);
    EXPECT_TRUE(seen_old == old_);
    EXPECT_GT(new_pieces, 1u);  // handed over as it was made, not at the end
    EXPECT_EQ(staged_names(), std::vector<std::string>{"new.bin"});
  }
}

// A fault found after much of the new file was written removes what was written and leaves a
// file already at the new file's place as it was.
TEST_F(BsdiffStreamTest, AFaultFoundLateLeavesNothingWritten) {
  const std::string diff = diff_bytes(diff_sizes_, 1, 34);
  const Patch good = patch_with(diff, 1);
  const std::string diff_bz = *good.diff_bz;
  const std::string extra_bz = *good.extra_bz;
  const auto flipped = [](std::string data, std::size_t at) {
    data[at] = static_cast<char>(data[at] ^ 0x10);
    return data;
  };
  struct Case {
    const char* name;
    Patch patch;
    std::string message;  // empty: a bzip2 error naming `block`
    std::string block;
  };
  Patch late_corrupt_diff = good;
  late_corrupt_diff.diff_bz = flipped(diff_bz, diff_bz.size() - diff_bz.size() / 10);
  Patch late_corrupt_extra = good;
  late_corrupt_extra.extra_bz = flipped(extra_bz, extra_bz.size() - 2000);
  Patch short_extra = good;
  short_extra.extra_bz = bz2(extra_.substr(0, extra_.size() - 1), 1);
  Patch short_diff = good;
  short_diff.diff_bz = bz2(diff.substr(0, diff.size() - 1), 1);
  const Case cases[] = {
      {"a corrupt diff block near the end", late_corrupt_diff, "", "diff"},
      {"a corrupt extra block near the end", late_corrupt_extra, "", "extra"},
      {"an extra block one byte short", short_extra, EXTRA_SHORT_ERROR, ""},
      {"a diff block one byte short", short_diff, DIFF_SHORT_ERROR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(old_path(), old_);
    write_file(patch_path(), c.patch.bytes());
    write_file(new_path(), "previous");
    try {
      updater::apply_bsdiff(old_path(), patch_path(), new_path());
      ADD_FAILURE() << "applied";
    } catch (const updater::UpdateApplyError& error) {
      EXPECT_EQ(error.what(), c.message);
    } catch (const std::exception& error) {
      EXPECT_TRUE(c.message.empty()) << error.what();
      EXPECT_NE(std::string(error.what()).find("the " + c.block + " block"), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(read_file(new_path()), "previous");
    EXPECT_EQ(staged_names(), std::vector<std::string>{"new.bin"});
  }

  // An observer that fails once the new file is well under way.
  write_file(patch_path(), good.bytes());
  fs::remove(new_path());
  updater::BsdiffByteObservers observers;
  std::size_t seen = 0;
  observers.new_bytes = [&](std::span<const std::uint8_t> bytes) {
    seen += bytes.size();
    if (seen > (3u << 20)) {
      throw std::runtime_error("observer gave up");
    }
  };
  try {
    updater::apply_bsdiff(old_path(), patch_path(), new_path(), observers);
    ADD_FAILURE() << "applied";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "observer gave up");
  }
  EXPECT_TRUE(staged_names().empty());
}

}  // namespace
