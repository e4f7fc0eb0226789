#include "bsdiff_generate.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bsdiff_scan.h"
#include "bzip2_block.h"
#include "file_io.h"
#include "patch/patch_files.h"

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
          skip +
          common_prefix_length(old_.data() + start + skip, span - skip, needle + skip, span - skip);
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
        low_measured ? low_common
                     : common_prefix_length(old_.data() + low_start, old_size - low_start, needle,
                                            needle_size);
    const std::int64_t high_length =
        high_measured ? high_common
                      : common_prefix_length(old_.data() + high_start, old_size - high_start,
                                             needle, needle_size);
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

// The suffix search, asked about the new file's bytes at a position.
template <typename Index>
class WholeFileMatcher {
 public:
  WholeFileMatcher(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data)
      : suffixes_(old_data), new_(new_data) {}

  std::int64_t search(std::int64_t scan, std::int64_t needle_size, std::int64_t,
                      std::int64_t& position) const {
    return suffixes_.search(new_.data() + scan, needle_size, position);
  }

 private:
  SuffixMatcher<Index> suffixes_;
  std::span<const std::uint8_t> new_;
};

// Feeds the triples straight to the three compressors.
struct CompressingSink {
  BackgroundBzip2Block control_block;
  BackgroundBzip2Block diff_block;
  BackgroundBzip2Block extra_block;

  void control(std::int64_t forward, std::int64_t extra, std::int64_t seek) {
    _append_offset(control_block, forward);
    _append_offset(control_block, extra);
    _append_offset(control_block, seek);
  }
  void diff(const std::uint8_t* data, std::size_t size) { diff_block.append(data, size); }
  void extra(const std::uint8_t* data, std::size_t size) { extra_block.append(data, size); }
};

template <typename Index>
PatchBlocks _generate(std::span<const std::uint8_t> old_data,
                      std::span<const std::uint8_t> new_data, const ConsumedCallback& consumed) {
  const std::int64_t new_size = static_cast<std::int64_t>(new_data.size());
  const WholeFileMatcher<Index> matcher(old_data, new_data);
  CompressingSink sink;
  scan_new_range(matcher, old_data, new_data, ScanRange{0, new_size, 0, std::nullopt}, sink,
                 [&consumed](std::int64_t offset) {
                   if (consumed) {
                     consumed(static_cast<std::uint64_t>(offset));
                   }
                 });
  BackgroundBzip2Block& control_block = sink.control_block;
  BackgroundBzip2Block& diff_block = sink.diff_block;
  BackgroundBzip2Block& extra_block = sink.extra_block;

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

PatchBlocks _from_large(LargePatchBlocks large) {
  PatchBlocks blocks;
  blocks.control = std::move(large.control);
  blocks.diff = std::move(large.diff);
  blocks.extra = std::move(large.extra);
  std::memcpy(blocks.header, "BSDIFF40", 8);
  encode_offset(static_cast<std::int64_t>(blocks.control.size()), blocks.header + 8);
  encode_offset(static_cast<std::int64_t>(blocks.diff.size()), blocks.header + 16);
  encode_offset(static_cast<std::int64_t>(large.new_size), blocks.header + 24);
  return blocks;
}

std::string _join(const PatchBlocks& blocks) {
  std::string patch;
  patch.reserve(blocks.size());
  patch.append(reinterpret_cast<const char*>(blocks.header), sizeof blocks.header);
  patch.append(blocks.control);
  patch.append(blocks.diff);
  patch.append(blocks.extra);
  return patch;
}

bool _takes_large_path(std::uint64_t old_size, std::uint64_t new_size, const DiffOptions& options) {
  return std::max(old_size, new_size) > large_file_threshold(options);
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

std::uint64_t large_file_threshold(const DiffOptions& options) {
  if (options.large_threshold) {
    return *options.large_threshold;
  }
  const char* text = std::getenv(LARGE_FILE_THRESHOLD_VARIABLE);
  if (text == nullptr || *text == '\0') {
    return LARGE_FILE_THRESHOLD;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text == '-') {
    throw std::invalid_argument(std::string(LARGE_FILE_THRESHOLD_VARIABLE) +
                                " must be a number of bytes, not \"" + text + "\"");
  }
  return value;
}

std::string make_bsdiff_patch(std::span<const std::uint8_t> old_data,
                              std::span<const std::uint8_t> new_data,
                              const ConsumedCallback& consumed) {
  return _join(_generate_any(old_data, new_data, consumed));
}

std::string make_bsdiff_patch(std::span<const std::uint8_t> old_data,
                              std::span<const std::uint8_t> new_data, const DiffOptions& options) {
  if (!_takes_large_path(old_data.size(), new_data.size(), options)) {
    return _join(_generate_any(old_data, new_data, {}));
  }
  return _join(_from_large(make_large_bsdiff_blocks(
      [old_data] {
        return ByteView{old_data, {}};
      },
      [new_data] {
        return ByteView{new_data, {}};
      },
      options.large, options.progress)));
}

void make_bsdiff_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                      const std::filesystem::path& patch_path, const DiffOptions& options) {
  PatchBlocks blocks;
  if (_takes_large_path(file_size_of(old_path), file_size_of(new_path), options)) {
    // Each view is a mapping of its own, let go when the work on it is done, so that memory
    // holds the index and the pieces at work rather than both files whole.
    const auto opener = [](const std::filesystem::path& path) {
      return [path] {
        auto mapping = std::make_shared<const MappedFile>(path);
        return ByteView{mapping->bytes(), mapping};
      };
    };
    blocks = _from_large(make_large_bsdiff_blocks(opener(old_path), opener(new_path), options.large,
                                                  options.progress));
  } else {
    const MappedFile old_file(old_path);
    MappedFile new_file(new_path);
    blocks = _generate_any(old_file.bytes(), new_file.bytes(),
                           [&new_file](std::uint64_t offset) { new_file.release_before(offset); });
  }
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
