// The matching loop of the patch generator, shared by the whole-file diff and the large-file diff.
// It walks one range of the new file, asks a matcher for a long match at each position, keeps
// the current alignment while a fresh match does not beat it by more than eight bytes, extends
// the matches on both sides as far as at least half of the bytes agree, and hands the resulting
// triples to a sink.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace updater::make_delta {

// How many leading bytes the two ranges share.
inline std::int64_t common_prefix_length(const std::uint8_t* a, std::int64_t a_size,
                                         const std::uint8_t* b, std::int64_t b_size) {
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

// The part of the new file to walk and where the old-file position of the patch stands at both
// ends of it.
struct ScanRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  // The old-file position the applier holds when it reaches `begin`.
  std::int64_t start_position = 0;
  // Where the last triple's seek leaves it; by default wherever the last match pointed.
  std::optional<std::int64_t> end_position;
};

// How far the matching must move on before `consumed` is told again.
inline constexpr std::int64_t CONSUMED_STEP = 1 << 20;

// Matcher: `std::int64_t search(std::int64_t scan, std::int64_t needle_size,
//           std::int64_t current_offset, std::int64_t& position) const` gives the length of a
//   long match in the old file for the new bytes at `scan` (at most `needle_size` of them) and
//   its old position; `current_offset` is the alignment in use (old position minus new).
// Sink: `control(forward, extra, seek)`, `diff(bytes, size)`, `extra(bytes, size)`.
// Consumed: called with an offset of the new file below which nothing more is read.
template <typename Matcher, typename Sink, typename Consumed>
void scan_new_range(const Matcher& matcher, std::span<const std::uint8_t> old_data,
                    std::span<const std::uint8_t> new_data, const ScanRange& range, Sink& sink,
                    const Consumed& consumed) {
  const std::uint8_t* old_bytes = old_data.data();
  const std::uint8_t* new_bytes = new_data.data();
  const std::int64_t old_size = static_cast<std::int64_t>(old_data.size());
  const std::int64_t end = range.end;
  std::array<std::uint8_t, 1 << 16> scratch;

  const auto old_matches = [&](std::int64_t old_index, std::int64_t new_index) {
    return old_index >= 0 && old_index < old_size && old_bytes[old_index] == new_bytes[new_index];
  };

  std::int64_t scan = range.begin;
  std::int64_t length = 0;
  std::int64_t position = 0;
  std::int64_t last_scan = range.begin;
  std::int64_t last_position = range.start_position;
  std::int64_t last_offset = range.start_position - range.begin;
  std::int64_t last_released = range.begin;
  while (scan < end) {
    // Look for the next place where a fresh match beats carrying on with the current alignment
    // by more than eight bytes (or where the current alignment simply continues).
    std::int64_t old_score = 0;
    std::int64_t scored_to = scan += length;
    for (; scan < end; ++scan) {
      length = matcher.search(scan, end - scan, last_offset, position);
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
    if (length == old_score && scan != end) {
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
    if (scan < end) {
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
      sink.diff(scratch.data(), static_cast<std::size_t>(piece));
      done += piece;
    }
    const std::int64_t extra = (scan - backward) - (last_scan + forward);
    sink.extra(new_bytes + last_scan + forward, static_cast<std::size_t>(extra));
    const std::int64_t next_position =
        scan == end && range.end_position ? *range.end_position : position - backward;
    sink.control(forward, extra, next_position - (last_position + forward));

    last_scan = scan - backward;
    last_position = position - backward;
    last_offset = position - scan;
    // Nothing before last_scan is read again: extensions, diff and extra bytes all start there.
    if (last_scan - last_released >= CONSUMED_STEP) {
      consumed(last_scan);
      last_released = last_scan;
    }
  }
}

}  // namespace updater::make_delta
