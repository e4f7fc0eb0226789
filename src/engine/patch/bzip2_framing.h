// Finding the compressed blocks inside bzip2 streams, so that they can be decoded one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace updater {

// One compressed bzip2 block: the bits from its 48-bit block marker up to (not including) the
// next marker, with the checksum its header stores and the block size digit ('1'..'9') of the
// stream it belongs to.
struct Bzip2BlockSpan {
  std::uint64_t bit_begin = 0;
  std::uint64_t bit_end = 0;
  std::uint32_t crc = 0;
  char level = '9';
};

// The most compressed bytes a located block may span: libbz2 compresses a block of 900 kB, the
// largest there is, to at most some 910 kB. A span longer than that holds bytes of no block, and
// each decoder copies its block's span.
inline constexpr std::uint64_t MAX_LOCATED_BLOCK_BYTES = 1'000'000;
// The most blocks located in one piece of data: 14 GB of incompressible data in 900 kB blocks.
// Data of more blocks (many tiny streams, say) is decoded front to back instead, so that what is
// kept of its layout stays small whatever the data's size.
inline constexpr std::size_t MAX_LOCATED_BLOCKS = 16'384;
// What the located layout of one piece of data may hold at most: its blocks, and the positions of
// the markers found on the way (a block's and each stream's end).
inline constexpr std::uint64_t LOCATED_LAYOUT_BYTES =
    MAX_LOCATED_BLOCKS * (sizeof(Bzip2BlockSpan) + 2 * sizeof(std::uint64_t));

// Every compressed block of the bzip2 streams that fill `data`, in order. Gives nothing when the
// data does not look like complete streams from the first byte to the last: no stream header, a
// missing end-of-stream marker, a combined checksum that does not match the block checksums, or
// bytes after the last stream; and also when a block spans more than MAX_LOCATED_BLOCK_BYTES or
// there are more than MAX_LOCATED_BLOCKS of them. A marker pattern that happens to occur inside
// compressed data splits a block wrongly; decoding such a piece fails, so callers must treat any
// failure to decode a located block as "decode the data as a whole instead".
std::optional<std::vector<Bzip2BlockSpan>> locate_bzip2_blocks(std::span<const std::uint8_t> data);

// A complete bzip2 stream that holds `block` of `data` alone, which libbz2 decodes (and checks)
// exactly as it would decode that block inside its own stream.
std::vector<std::uint8_t> standalone_bzip2_stream(std::span<const std::uint8_t> data,
                                                  const Bzip2BlockSpan& block);

}  // namespace updater
