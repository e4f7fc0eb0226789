#include "patch/bzip2_framing.h"

#include <algorithm>
#include <array>

namespace updater {

namespace {

// The 48-bit markers that open a compressed block and close a stream (the decimal digits of pi
// and of the square root of pi).
constexpr std::uint64_t BLOCK_MARKER = 0x314159265359;
constexpr std::uint64_t END_MARKER = 0x177245385090;
constexpr int MARKER_BITS = 48;
constexpr int CRC_BITS = 32;
constexpr int HEADER_BYTES = 4;  // "BZh" and the block size digit

// Up to 56 bits starting at bit `position` (most significant bit first); bits past the end of
// the data read as 0.
std::uint64_t read_bits(std::span<const std::uint8_t> data, std::uint64_t position, int count) {
  const std::uint64_t first = position / 8;
  std::uint64_t word = 0;
  for (std::uint64_t k = 0; k < 8; ++k) {
    word = (word << 8) | (first + k < data.size() ? data[first + k] : 0);
  }
  const int shift = 64 - static_cast<int>(position % 8) - count;
  return (word >> shift) & ((std::uint64_t{1} << count) - 1);
}

// Each stream has an end marker and blocks have one each: data of MAX_LOCATED_BLOCKS blocks in
// one-block streams has twice as many markers.
constexpr std::size_t MAX_MARKERS = 2 * MAX_LOCATED_BLOCKS;

// Every bit position where either marker occurs, in increasing order; nothing when there are more
// than MAX_MARKERS. A marker at bit 8i + s covers byte i + 1 entirely, and that byte then has one
// of 8 values per marker: a table of them lets the scan test the whole pattern only at about one
// byte in sixteen.
std::optional<std::vector<std::uint64_t>> find_markers(std::span<const std::uint8_t> data) {
  std::array<std::uint16_t, 256> shifts_by_byte{};
  for (int s = 0; s < 8; ++s) {
    shifts_by_byte[(BLOCK_MARKER >> (32 + s)) & 0xFF] |= static_cast<std::uint16_t>(1u << s);
    shifts_by_byte[(END_MARKER >> (32 + s)) & 0xFF] |= static_cast<std::uint16_t>(1u << (s + 8));
  }
  const std::uint64_t total_bits = std::uint64_t{data.size()} * 8;
  std::vector<std::uint64_t> found;
  for (std::size_t j = 1; j < data.size(); ++j) {
    const unsigned candidates = shifts_by_byte[data[j]];
    if (candidates == 0) {
      continue;
    }
    for (int s = 0; s < 8; ++s) {
      if ((candidates & (0x101u << s)) == 0) {
        continue;
      }
      const std::uint64_t position = std::uint64_t{j - 1} * 8 + static_cast<unsigned>(s);
      if (position + MARKER_BITS > total_bits) {
        continue;
      }
      const std::uint64_t pattern = read_bits(data, position, MARKER_BITS);
      if (pattern == BLOCK_MARKER || pattern == END_MARKER) {
        if (found.size() == MAX_MARKERS) {
          return std::nullopt;
        }
        found.push_back(position);
      }
    }
  }
  return found;
}

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used_ == 0) {
        out_.push_back(0);
      }
      if ((value >> i) & 1) {
        out_.back() = static_cast<std::uint8_t>(out_.back() | (0x80u >> used_));
      }
      used_ = (used_ + 1) % 8;
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
  int used_ = 0;  // bits already used in the last byte
};

}  // namespace

std::optional<std::vector<Bzip2BlockSpan>> locate_bzip2_blocks(std::span<const std::uint8_t> data) {
  const std::optional<std::vector<std::uint64_t>> found = find_markers(data);
  if (!found) {
    return std::nullopt;
  }
  const std::vector<std::uint64_t>& markers = *found;
  const std::uint64_t total_bits = std::uint64_t{data.size()} * 8;
  std::vector<Bzip2BlockSpan> blocks;
  std::size_t position = 0;
  while (position < data.size()) {
    if (data.size() - position < HEADER_BYTES || data[position] != 'B' ||
        data[position + 1] != 'Z' || data[position + 2] != 'h' || data[position + 3] < '1' ||
        data[position + 3] > '9') {
      return std::nullopt;
    }
    const char level = static_cast<char>(data[position + 3]);
    std::uint64_t bit = (std::uint64_t{position} + HEADER_BYTES) * 8;
    std::uint32_t combined_crc = 0;
    for (;;) {
      if (bit + MARKER_BITS + CRC_BITS > total_bits) {
        return std::nullopt;
      }
      const std::uint64_t marker = read_bits(data, bit, MARKER_BITS);
      const auto crc = static_cast<std::uint32_t>(read_bits(data, bit + MARKER_BITS, CRC_BITS));
      if (marker == BLOCK_MARKER) {
        const auto next =
            std::lower_bound(markers.begin(), markers.end(), bit + MARKER_BITS + CRC_BITS);
        if (next == markers.end() || *next - bit > MAX_LOCATED_BLOCK_BYTES * 8 ||
            blocks.size() == MAX_LOCATED_BLOCKS) {
          return std::nullopt;
        }
        blocks.push_back(Bzip2BlockSpan{bit, *next, crc, level});
        combined_crc = ((combined_crc << 1) | (combined_crc >> 31)) ^ crc;
        bit = *next;
      } else if (marker == END_MARKER) {
        if (crc != combined_crc) {
          return std::nullopt;
        }
        position = static_cast<std::size_t>((bit + MARKER_BITS + CRC_BITS + 7) / 8);
        break;
      } else {
        return std::nullopt;
      }
    }
  }
  return blocks;
}

std::vector<std::uint8_t> standalone_bzip2_stream(std::span<const std::uint8_t> data,
                                                  const Bzip2BlockSpan& block) {
  const std::uint64_t bits = block.bit_end - block.bit_begin;
  const std::size_t whole_bytes = static_cast<std::size_t>(bits / 8);
  std::vector<std::uint8_t> out;
  out.reserve(HEADER_BYTES + whole_bytes + 12);
  out.insert(out.end(), {'B', 'Z', 'h', static_cast<std::uint8_t>(block.level)});

  // The block rarely starts on a byte boundary: shift it into place a byte at a time.
  const std::size_t first = static_cast<std::size_t>(block.bit_begin / 8);
  const unsigned shift = static_cast<unsigned>(block.bit_begin % 8);
  out.resize(HEADER_BYTES + whole_bytes);
  std::uint8_t* target = out.data() + HEADER_BYTES;
  if (shift == 0) {
    std::copy_n(data.data() + first, whole_bytes, target);
  } else {
    for (std::size_t k = 0; k < whole_bytes; ++k) {
      target[k] = static_cast<std::uint8_t>((data[first + k] << shift) |
                                            (data[first + k + 1] >> (8 - shift)));
    }
  }
  BitWriter writer(out);
  const int tail = static_cast<int>(bits % 8);
  if (tail > 0) {
    writer.write(read_bits(data, block.bit_begin + std::uint64_t{whole_bytes} * 8, tail), tail);
  }
  // A stream of one block: its combined checksum is the block's own.
  writer.write(END_MARKER, MARKER_BITS);
  writer.write(block.crc, CRC_BITS);
  return out;
}

}  // namespace updater
