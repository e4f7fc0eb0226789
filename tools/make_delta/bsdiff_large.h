// Making BSDIFF40 patches of files too large for a suffix array of the whole old file: a hash
// index of the old file's blocks finds the matches, and ranges of the new file are diffed on all
// cores at once, their triples joined in order into one plain patch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace updater::make_delta {

// Bytes of an input and whatever keeps them readable. Dropping the last copy lets their pages go.
struct ByteView {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;
};

// Gives a fresh view of one input each time it is called (for a file, a new mapping, so that the
// pages an earlier view brought in leave memory with it). Every view must hold the same bytes.
using ViewOpener = std::function<ByteView()>;

struct DiffProgress {
  const char* step = "";  // "indexing" or "diffing"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using DiffProgressCallback = std::function<void(const DiffProgress&)>;

struct LargeDiffSettings {
  // Bytes per indexed block of the old file; 0 chooses from the old file's size so that the
  // index stays within its memory budget.
  std::uint32_t block_size = 0;
  // Bytes of the new file per piece of work.
  std::uint64_t range_size = 8 << 20;
  // Ranges diffed at once; 0 means one per core.
  unsigned threads = 0;
};

// The block size chosen for an old file of `old_size` bytes.
std::uint32_t large_diff_block_size(std::uint64_t old_size);

// The control, diff and extra blocks (each one bzip2 stream) of the patch from the old input to
// the new one, and the new input's size.
struct LargePatchBlocks {
  std::string control;
  std::string diff;
  std::string extra;
  std::uint64_t new_size = 0;
};
LargePatchBlocks make_large_bsdiff_blocks(const ViewOpener& open_old, const ViewOpener& open_new,
                                          const LargeDiffSettings& settings,
                                          const DiffProgressCallback& progress);

}  // namespace updater::make_delta
