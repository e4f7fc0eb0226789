#include "bsdiff_generate.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bzip2_block.h"
#include "file_io.h"
#include "mapped_file.h"

namespace updater::make_delta {

namespace {

template <typename Index>
std::vector<Index> _suffix_array(std::span<const std::uint8_t> text) {
  std::vector<Index> suffixes(text.size());
  if (text.empty()) {
    return suffixes;
  }
  int status = 0;
  if constexpr (sizeof(Index) == 4) {
    status = divsufsort(text.data(), suffixes.data(), static_cast<saidx_t>(text.size()));
  } else {
    status = divsufsort64(text.data(), suffixes.data(), static_cast<saidx64_t>(text.size()));
  }
  if (status != 0) {
    throw std::runtime_error("suffix sorting of the old file failed (divsufsort error " +
                             std::to_string(status) + ")");
  }
  return suffixes;
}

// A hint to the processor to start loading `address` into the cache.
inline void _prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;  // other compilers: no hint, same result
#endif
}

// How many leading bytes the two ranges share.
std::int64_t _match_length(const std::uint8_t* a, std::int64_t a_size, const std::uint8_t* b,
                           std::int64_t b_size) {
  const std::int64_t limit = std::min(a_size, b_size);
  std::int64_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: the lowest differing bit of the XOR lies in the first differing byte.
    for (; i + 8 <= limit; i += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
        return i + std::countr_zero(x ^ y) / 8;
      }
    }
  }
  while (i < limit && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// Finds, by binary search over the sorted suffixes of the old file, a long match for the start of
// the needle. Like the classic search it settles on the better of the two suffixes between which
// the needle sorts, which is the longest match or close to it.
template <typename Index>
class SuffixMatcher {
 public:
  explicit SuffixMatcher(std::span<const std::uint8_t> old_data)
      : old_(old_data), suffixes_(_suffix_array<Index>(old_data)), bucket_start_(65537, 0) {
    // bucket_start_[k] is the first sorted suffix whose first two bytes, read as a big-endian
    // number, are k or more (a one-byte suffix counts as its byte followed by nothing, so it sorts
    // first among those that begin with that byte and falls into no bucket of its own).
    std::vector<Index> counts(65536, 0);
    const std::int64_t size = static_cast<std::int64_t>(old_.size());
    for (std::int64_t i = 0; i + 1 < size; ++i) {
      ++counts[(old_[i] << 8) | old_[i + 1]];
    }
    std::int64_t running = 0;
    for (int key = 0; key < 65536; ++key) {
      // The one-byte suffix (the last byte of the file) sorts before every two-byte key it starts.
      if (size > 0 && (key & 0xff) == 0 && old_[size - 1] == (key >> 8)) {
        ++running;
      }
      bucket_start_[key] = static_cast<Index>(running);
      running += counts[key];
    }
    bucket_start_[65536] = static_cast<Index>(running);
  }

  std::int64_t search(const std::uint8_t* needle, std::int64_t needle_size,
                      std::int64_t& position) const {
    const std::int64_t old_size = static_cast<std::int64_t>(old_.size());
    if (suffixes_.empty()) {
      position = 0;
      return 0;
    }
    std::int64_t low = 0;
    std::int64_t high = old_size - 1;
    // Every suffix between the two bounds shares at least the smaller of their common prefixes
    // with the needle, so those bytes need no second look. A bound whose common prefix has been
    // measured exactly needs no final measurement either.
    std::int64_t low_common = 0;
    std::int64_t high_common = 0;
    bool low_measured = false;
    bool high_measured = false;
    if (needle_size >= 2) {
      const int key = (needle[0] << 8) | needle[1];
      const std::int64_t first = bucket_start_[key];
      const std::int64_t end = bucket_start_[key + 1];
      if (first < end) {
        // The longest matches all lie in this bucket; its edges share two bytes with the needle.
        low = first;
        high = end - 1;
        low_common = high_common = 2;
      }
    }
    while (high - low >= 2) {
      const std::int64_t middle = low + (high - low) / 2;
      // The search is bound by memory latency: while this probe is compared, fetch the old-file
      // bytes of both possible next probes (their suffix entries were fetched one step ago) and
      // the suffix entries of the four probes after those.
      const std::int64_t left = low + (middle - low) / 2;
      const std::int64_t right = middle + (high - middle) / 2;
      const std::int64_t skip = std::min(low_common, high_common);
      _prefetch(old_.data() + std::min<std::int64_t>(suffixes_[left] + skip, old_size - 1));
      _prefetch(old_.data() + std::min<std::int64_t>(suffixes_[right] + skip, old_size - 1));
      _prefetch(&suffixes_[low + (left - low) / 2]);
      _prefetch(&suffixes_[left + (middle - left) / 2]);
      _prefetch(&suffixes_[middle + (right - middle) / 2]);
      _prefetch(&suffixes_[right + (high - right) / 2]);
      const std::int64_t start = suffixes_[middle];
      const std::int64_t span = std::min(old_size - start, needle_size);
      const std::int64_t common =
          skip + _match_length(old_.data() + start + skip, span - skip, needle + skip, span - skip);
      if (common < span && old_[start + common] < needle[common]) {
        low = middle;
        low_common = common;
        low_measured = true;
      } else {
        high = middle;
        high_common = common;
        high_measured = true;
      }
    }
    const std::int64_t low_start = suffixes_[low];
    const std::int64_t high_start = suffixes_[high];
    const std::int64_t low_length =
        low_measured
            ? low_common
            : _match_length(old_.data() + low_start, old_size - low_start, needle, needle_size);
    const std::int64_t high_length =
        high_measured
            ? high_common
            : _match_length(old_.data() + high_start, old_size - high_start, needle, needle_size);
    if (low_length > high_length) {
      position = low_start;
      return low_length;
    }
    position = high_start;
    return high_length;
  }

 private:
  std::span<const std::uint8_t> old_;
  std::vector<Index> suffixes_;
  std::vector<Index> bucket_start_;
};

void _append_offset(BackgroundBzip2Block& block, std::int64_t value) {
  std::uint8_t buffer[8];
  encode_offset(value, buffer);
  block.append(buffer, sizeof buffer);
}

struct PatchBlocks {
  std::uint8_t header[32];
  std::string control;
  std::string diff;
  std::string extra;

  std::size_t size() const { return sizeof header + control.size() + diff.size() + extra.size(); }
};

// How far the matching must move on before the pages behind it are let go.
constexpr std::int64_t RELEASE_STEP = 1 << 20;

template <typename Index>
PatchBlocks _generate(std::span<const std::uint8_t> old_data,
                      std::span<const std::uint8_t> new_data, const ConsumedCallback& consumed) {
  const std::uint8_t* old_bytes = old_data.data();
  const std::uint8_t* new_bytes = new_data.data();
  const std::int64_t old_size = static_cast<std::int64_t>(old_data.size());
  const std::int64_t new_size = static_cast<std::int64_t>(new_data.size());
  const SuffixMatcher<Index> matcher(old_data);

  BackgroundBzip2Block control_block;
  BackgroundBzip2Block diff_block;
  BackgroundBzip2Block extra_block;
  std::array<std::uint8_t, 1 << 16> scratch;

  const auto old_matches = [&](std::int64_t old_index, std::int64_t new_index) {
    return old_index >= 0 && old_index < old_size && old_bytes[old_index] == new_bytes[new_index];
  };

  std::int64_t scan = 0;
  std::int64_t length = 0;
  std::int64_t position = 0;
  std::int64_t last_scan = 0;
  std::int64_t last_position = 0;
  std::int64_t last_offset = 0;
  std::int64_t last_released = 0;
  while (scan < new_size) {
    // Look for the next place where a fresh match beats carrying on with the current alignment
    // by more than eight bytes (or where the current alignment simply continues).
    std::int64_t old_score = 0;
    std::int64_t scored_to = scan += length;
    for (; scan < new_size; ++scan) {
      length = matcher.search(new_bytes + scan, new_size - scan, position);
      for (; scored_to < scan + length; ++scored_to) {
        if (old_matches(scored_to + last_offset, scored_to)) {
          ++old_score;
        }
      }
      if ((length == old_score && length != 0) || length > old_score + 8) {
        break;
      }
      if (old_matches(scan + last_offset, scan)) {
        --old_score;
      }
    }
    if (length == old_score && scan != new_size) {
      continue;
    }

    // Extend the previous match forwards and this one backwards, as far as at least half of the
    // bytes still agree, then split any overlap where the balance is best.
    std::int64_t forward = 0;
    {
      std::int64_t agree = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 0; last_scan + i < scan && last_position + i < old_size;) {
        if (old_bytes[last_position + i] == new_bytes[last_scan + i]) {
          ++agree;
        }
        ++i;
        if (agree * 2 - i > best * 2 - forward) {
          best = agree;
          forward = i;
        }
      }
    }
    std::int64_t backward = 0;
    if (scan < new_size) {
      std::int64_t agree = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 1; scan >= last_scan + i && position >= i; ++i) {
        if (old_bytes[position - i] == new_bytes[scan - i]) {
          ++agree;
        }
        if (agree * 2 - i > best * 2 - backward) {
          best = agree;
          backward = i;
        }
      }
    }
    if (last_scan + forward > scan - backward) {
      const std::int64_t overlap = (last_scan + forward) - (scan - backward);
      std::int64_t balance = 0;
      std::int64_t best = 0;
      std::int64_t keep = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (new_bytes[last_scan + forward - overlap + i] ==
            old_bytes[last_position + forward - overlap + i]) {
          ++balance;
        }
        if (new_bytes[scan - backward + i] == old_bytes[position - backward + i]) {
          --balance;
        }
        if (balance > best) {
          best = balance;
          keep = i + 1;
        }
      }
      forward += keep - overlap;
      backward -= keep;
    }

    for (std::int64_t done = 0; done < forward;) {
      const std::int64_t piece = std::min<std::int64_t>(forward - done, scratch.size());
      const std::uint8_t* from_new = new_bytes + last_scan + done;
      const std::uint8_t* from_old = old_bytes + last_position + done;
      for (std::int64_t i = 0; i < piece; ++i) {
        scratch[i] = static_cast<std::uint8_t>(from_new[i] - from_old[i]);
      }
      diff_block.append(scratch.data(), static_cast<std::size_t>(piece));
      done += piece;
    }
    const std::int64_t extra = (scan - backward) - (last_scan + forward);
    extra_block.append(new_bytes + last_scan + forward, static_cast<std::size_t>(extra));
    _append_offset(control_block, forward);
    _append_offset(control_block, extra);
    _append_offset(control_block, (position - backward) - (last_position + forward));

    last_scan = scan - backward;
    last_position = position - backward;
    last_offset = position - scan;
    // Nothing before last_scan is read again: extensions, diff and extra bytes all start there.
    if (consumed && last_scan - last_released >= RELEASE_STEP) {
      consumed(static_cast<std::uint64_t>(last_scan));
      last_released = last_scan;
    }
  }

  PatchBlocks blocks;
  blocks.control = control_block.finish();
  blocks.diff = diff_block.finish();
  blocks.extra = extra_block.finish();
  std::memcpy(blocks.header, "BSDIFF40", 8);
  encode_offset(static_cast<std::int64_t>(blocks.control.size()), blocks.header + 8);
  encode_offset(static_cast<std::int64_t>(blocks.diff.size()), blocks.header + 16);
  encode_offset(new_size, blocks.header + 24);
  return blocks;
}

PatchBlocks _generate_any(std::span<const std::uint8_t> old_data,
                          std::span<const std::uint8_t> new_data,
                          const ConsumedCallback& consumed) {
  // 32-bit suffix indices halve the suffix array's memory; only an old file of 2 GiB or more
  // needs the 64-bit sort.
  if (old_data.size() < static_cast<std::size_t>(std::numeric_limits<saidx_t>::max())) {
    return _generate<saidx_t>(old_data, new_data, consumed);
  }
  return _generate<saidx64_t>(old_data, new_data, consumed);
}

}  // namespace

void encode_offset(std::int64_t value, std::uint8_t* buffer) {
  // The magnitude of the most negative value does not fit 63 bits; no patch length comes near it.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    buffer[i] = static_cast<std::uint8_t>(magnitude & 0xff);
    magnitude >>= 8;
  }
  if (value < 0) {
    buffer[7] |= 0x80;
  }
}

std::string make_bsdiff_patch(std::span<const std::uint8_t> old_data,
                              std::span<const std::uint8_t> new_data,
                              const ConsumedCallback& consumed) {
  const PatchBlocks blocks = _generate_any(old_data, new_data, consumed);
  std::string patch;
  patch.reserve(blocks.size());
  patch.append(reinterpret_cast<const char*>(blocks.header), sizeof blocks.header);
  patch.append(blocks.control);
  patch.append(blocks.diff);
  patch.append(blocks.extra);
  return patch;
}

void make_bsdiff_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                      const std::filesystem::path& patch_path) {
  const MappedFile old_file(old_path);
  MappedFile new_file(new_path);
  const PatchBlocks blocks =
      _generate_any(old_file.bytes(), new_file.bytes(),
                    [&new_file](std::uint64_t offset) { new_file.release_before(offset); });
  FileHandle out = open_file(patch_path, "wb");
  const auto write = [&](const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, out.get()) != size) {
      throw std::filesystem::filesystem_error("cannot write file", patch_path,
                                              std::error_code(errno, std::generic_category()));
    }
  };
  write(blocks.header, sizeof blocks.header);
  write(blocks.control.data(), blocks.control.size());
  write(blocks.diff.data(), blocks.diff.size());
  write(blocks.extra.data(), blocks.extra.size());
  if (std::fclose(out.release()) != 0) {
    throw std::filesystem::filesystem_error("cannot write file", patch_path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace updater::make_delta
