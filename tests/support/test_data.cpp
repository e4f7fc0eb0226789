/*
 * Derives file contents from std::mt19937, whose sequence the C++ standard fixes, so equal
 * arguments give equal bytes.
 */
#include "test_data.h"

#include <random>

namespace test_support {

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) {
    c = static_cast<char>(random() & 0xff);
  }
  return data;
}

std::string binary_like(std::size_t size, std::uint32_t seed, std::uint32_t address_shift) {
  std::mt19937 random(seed);
  std::string data;
  // The last record may overshoot `size`, by at most 17 bytes for a text record; resize cuts it
  // afterwards.
  data.reserve(size + 64);
  std::uint32_t address = 0x401000;
  while (data.size() < size) {
    if (random() % 16 == 0) {
      data += "function_name_" + std::to_string(random() % 500) + '\0';
      continue;
    }
    data += static_cast<char>(0xE8 + random() % 4);
    data += static_cast<char>(random() % 8);
    // The shift consumes no random draw, so builds from one seed differ only in these target
    // bytes.
    const std::uint32_t target = address + address_shift + random() % 4096;
    for (int i = 0; i < 4; ++i) {
      data += static_cast<char>((target >> (8 * i)) & 0xff);
    }
    address += 6;
  }
  data.resize(size);
  return data;
}

}  // namespace test_support
