/*
 * Builds a patch in memory by pairing old and new bytes at equal offsets, with no search for moved
 * content. Blocks are compressed before the header is assembled, since it records the compressed
 * control and diff sizes.
 */
#include "bsdiff_fixture.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace test_support {

namespace {

// The 8-byte little-endian sign-and-magnitude integer of the format (values here are never
// negative).
std::string offset_bytes(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

std::string bzip2(const std::string& data) {
  // bzip2 can enlarge small or random input, so the buffer leaves room beyond the data size.
  unsigned int capacity = static_cast<unsigned int>(data.size() + data.size() / 50 + 1024);
  std::string out(capacity, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &capacity, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("test fixture: bzip2 compression failed");
  }
  // The call has set capacity to the compressed length; untrimmed padding would inflate the
  // header's sizes.
  out.resize(capacity);
  return out;
}

}  // namespace

std::string make_bsdiff_patch(const std::string& old_content, const std::string& new_content) {
  const std::size_t common = std::min(old_content.size(), new_content.size());
  std::string diff(common, '\0');
  for (std::size_t i = 0; i < common; ++i) {
    // Differences wrap modulo 256: old 5, new 3 stores 254, and 5 + 254 gives 3 again.
    diff[i] = static_cast<char>(static_cast<unsigned char>(new_content[i]) -
                                static_cast<unsigned char>(old_content[i]));
  }
  // Old "abc" and new "abXYZ" give 3, 2, 0.
  const std::string control =
      offset_bytes(common) + offset_bytes(new_content.size() - common) + offset_bytes(0);
  const std::string control_block = bzip2(control);
  const std::string diff_block = bzip2(diff);
  return "BSDIFF40" + offset_bytes(control_block.size()) + offset_bytes(diff_block.size()) +
         offset_bytes(new_content.size()) + control_block + diff_block +
         bzip2(new_content.substr(common));
}

}  // namespace test_support
