// Tests of the applier's byte buffers: which freed buffers are kept for reuse. A kept buffer is
// recognised by its content, since a buffer fresh from the system is zeroed.
#include <gtest/gtest.h>

#include <cstdint>

#include "patch/byte_buffer.h"

namespace {

using updater::allocate_bytes;
using updater::ByteBuffer;

constexpr std::size_t MIB = std::size_t{1} << 20;

// Allocates `size` bytes, marks them and frees them; then tells whether the next buffer of the
// same size comes back with the mark.
bool reused_after_free(std::size_t size) {
  {
    const ByteBuffer first = allocate_bytes(size);
    first[0] = 0xAB;
    first[size - 1] = 0xCD;
  }
  const ByteBuffer second = allocate_bytes(size);
  return second[0] == 0xAB && second[size - 1] == 0xCD;
}

TEST(ByteBuffer, WorkingBuffersAreReusedButNeverBesideAWholeFileBuffer) {
  EXPECT_TRUE(reused_after_free(4 * MIB)) << "a freed 4 MiB buffer was not kept";
  EXPECT_TRUE(reused_after_free(3600000)) << "a freed buffer of the decoder's table size";
  {
    // While a buffer of a whole large file lives, the memory's peak is near: nothing is kept.
    const ByteBuffer whole_file = allocate_bytes(48 * MIB);
    whole_file[0] = 1;
    EXPECT_FALSE(reused_after_free(4 * MIB)) << "a buffer was kept beside a large one";
  }
  EXPECT_TRUE(reused_after_free(4 * MIB)) << "keeping did not resume after the large buffer";
  // Too large to keep, and a kept buffer is not handed out for a much smaller request.
  EXPECT_FALSE(reused_after_free(16 * MIB));
  {
    const ByteBuffer kept = allocate_bytes(8 * MIB);
    kept[0] = 0xAB;
  }
  const ByteBuffer smaller = allocate_bytes(2 * MIB);
  EXPECT_EQ(smaller[0], 0) << "an 8 MiB buffer was handed out for 2 MiB";
}

}  // namespace
