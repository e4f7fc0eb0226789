// Reproducible file contents for tests that build, diff and patch files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// `size` bytes from a Mersenne Twister seeded with `seed`: the same bytes on every run.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// Something shaped like machine code: records of opcodes, small fields and 32-bit addresses, with
// stretches of text. Real releases change such files by shifting addresses and inserting code, so
// the same `seed` with another `address_shift` gives the next build of the same program.
std::string binary_like(std::size_t size, std::uint32_t seed, std::uint32_t address_shift = 0);

}  // namespace test_support
