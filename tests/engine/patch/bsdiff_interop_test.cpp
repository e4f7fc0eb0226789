// The applier against patches written by Debian's bsdiff, the tool publishers use: whatever shape
// of control data that writer produces (long runs of triples that only move the old position,
// which it writes while it walks through zero runs; a file that grows or shrinks), the applier
// must rebuild the new file byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "patch/bsdiff_apply.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

const char* const BSDIFF = "/usr/bin/bsdiff";

// A small deterministic generator, so that every run sees the same files.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return state_ >> 33;
  }

 private:
  std::uint64_t state_;
};

// Bytes with the skewed statistics of machine code.
std::string code_like(Numbers& numbers, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(numbers.next() % 5 == 0 ? numbers.next() : (i * 31) >> 4);
  }
  return out;
}

// Zero runs with islands of code between them: tables and reserved space in a data file.
std::string zero_heavy(Numbers& numbers, std::size_t zero_run, std::size_t island) {
  return std::string(zero_run, '\0') + code_like(numbers, island) + std::string(zero_run, '\0') +
         code_like(numbers, island);
}

// What a rebuild does: code inserted at `insert_at` (the rest shifts), and 32-bit fields
// (displacements, addresses) nudged about every `spacing` bytes, in the zero runs too.
std::string rebuilt(Numbers& numbers, std::string data, std::size_t insert_at,
                    std::size_t spacing) {
  data.insert(insert_at, code_like(numbers, 2000));
  for (std::size_t at = numbers.next() % spacing; at + 4 <= data.size();
       at += 1 + numbers.next() % (2 * spacing)) {
    std::uint32_t field = 0;
    for (int k = 0; k < 4; ++k) {
      field |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + k])) << (8 * k);
    }
    field += static_cast<std::uint32_t>(4 * (1 + numbers.next() % 256));
    for (int k = 0; k < 4; ++k) {
      data[at + k] = static_cast<char>(field >> (8 * k));
    }
  }
  return data;
}

struct Case {
  const char* name;
  std::string old_content;
  std::string new_content;
};

TEST(BsdiffInteropTest, RebuildsTheNewFileFromDebianBsdiffPatches) {
  if (!fs::exists(BSDIFF)) {
    GTEST_SKIP() << BSDIFF << " is not installed (bash scripts/setup installs it)";
  }
  Numbers numbers(1);
  const std::string code = code_like(numbers, 200'000);
  const std::string zeros = zero_heavy(numbers, 30'000, 8'000);
  const std::string short_zeros = zero_heavy(numbers, 14'000, 8'000);
  const Case cases[] = {
      {"machine code, rebuilt", code, rebuilt(numbers, code, 70'000, 150)},
      // Here Debian's bsdiff writes long runs of triples that only seek, far more of them than
      // triples that make output.
      {"zero-heavy data, code inserted at the start", zeros, rebuilt(numbers, zeros, 100, 150)},
      {"zero-heavy data, code inserted in a zero run", zeros, rebuilt(numbers, zeros, 5'000, 150)},
      {"short zero runs, code inserted at the start", short_zeros,
       rebuilt(numbers, short_zeros, 100, 150)},
      {"zero-heavy data grown by a zero tail", zeros, zeros + std::string(100'000, '\0')},
      {"a zero run that became code", std::string(100'000, '\0'), code.substr(0, 100'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "old", c.old_content);
    write_file(dir / "new", c.new_content);
    const test_support::CommandResult made = run_command(
        {BSDIFF, (dir / "old").string(), (dir / "new").string(), (dir / "patch").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    try {
      updater::apply_bsdiff(dir / "old", dir / "patch", dir / "applied");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "apply_bsdiff refused the patch: " << error.what();
      continue;
    }
    EXPECT_TRUE(read_file(dir / "applied") == c.new_content);
  }
}

}  // namespace
