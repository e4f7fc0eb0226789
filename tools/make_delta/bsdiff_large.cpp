#include "bsdiff_large.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bsdiff_generate.h"
#include "bsdiff_scan.h"
#include "bzip2_block.h"

// Why a block index and not suffix arrays of overlapping windows: the suffix sort is what made
// the whole-file diff slow and large (4 bytes of index per old byte, and sorting time that grows
// badly on content with long repeats). Windows would keep both costs per window and add a third:
// a match that moved further than the overlap between windows is lost. One hash per block of the
// old file costs a few bytes per block, is built in one pass, and finds a moved match anywhere in
// the old file. What the index cannot find (a match shorter than two blocks that starts where the
// current alignment does not reach) the loop's extensions mostly recover, and once a match is
// found its alignment is followed across small edits the way the whole-file diff follows it.

namespace updater::make_delta {

namespace {

// The index holds at most this many bytes; the block size grows with the old file to keep it so.
constexpr std::uint64_t INDEX_BUDGET = std::uint64_t{256} << 20;
// Eight bytes a slot, at most half the slots used.
constexpr std::uint64_t MAX_BLOCKS = INDEX_BUDGET / 8 / 2;
constexpr std::uint32_t MIN_BLOCK_SIZE = 16;
// Matches are measured no further than this from where they are looked for. The loop goes on from
// the end of a match, so a long match costs a few more steps; without the cap, content with long
// repeats would measure the same long match again at every position inside it.
constexpr std::int64_t MAX_MEASURED_MATCH = 1 << 12;
// The old file is indexed through a fresh view this often, so that its pages do not pile up.
constexpr std::uint64_t INDEX_VIEW_STEP = std::uint64_t{64} << 20;
constexpr std::uint64_t HASH_MULTIPLIER = 0x100000001b3ULL;

std::uint64_t _power(std::uint64_t base, std::uint32_t exponent) {
  std::uint64_t result = 1;
  while (exponent-- > 0) {
    result *= base;
  }
  return result;
}

std::uint64_t _hash(const std::uint8_t* bytes, std::uint32_t size) {
  std::uint64_t hash = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    hash = hash * HASH_MULTIPLIER + bytes[i];
  }
  return hash;
}

std::uint64_t _mix(std::uint64_t hash) {
  hash ^= hash >> 31;
  hash *= 0xbf58476d1ce4e5b9ULL;
  hash ^= hash >> 29;
  return hash;
}

// Where each distinct block of the old file (at multiples of the block size) first occurs, by the
// polynomial hash of its bytes. Open addressing; a repeated block is kept once, so long runs of
// the same content add nothing to the lookups.
class BlockIndex {
 public:
  BlockIndex(const ViewOpener& open_old, std::uint64_t old_size, std::uint32_t block_size,
             const DiffProgressCallback& progress)
      : block_size_(block_size) {
    const std::uint64_t blocks = old_size / block_size;
    const std::uint64_t slots = std::bit_ceil(std::max<std::uint64_t>(blocks * 2, 16));
    shift_ = 64 - std::countr_zero(slots);
    slots_.assign(slots, Slot{});
    for (std::uint64_t first = 0; first < blocks;) {
      const ByteView view = open_old();
      if (view.bytes.size() != old_size) {
        throw std::runtime_error("the old file changed while the patch was being made");
      }
      const std::uint64_t last = std::min(blocks, first + INDEX_VIEW_STEP / block_size + 1);
      for (; first < last; ++first) {
        _insert(view.bytes.data(), static_cast<std::uint32_t>(first));
      }
      if (progress) {
        progress({"indexing", first * block_size, old_size});
      }
    }
  }

  std::uint32_t block_size() const { return block_size_; }

  // The old offset of a block holding the `block_size` bytes at `needle`, whose hash is `hash`;
  // -1 when the old file has none.
  std::int64_t find(const std::uint8_t* old_bytes, const std::uint8_t* needle,
                    std::uint64_t hash) const {
    const std::uint64_t mixed = _mix(hash);
    const std::uint32_t check = static_cast<std::uint32_t>(mixed);
    for (std::uint64_t at = mixed >> shift_;; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.block_plus_one == 0) {
        return -1;
      }
      if (slot.check == check) {
        const std::int64_t offset = std::int64_t{slot.block_plus_one - 1} * block_size_;
        if (std::memcmp(old_bytes + offset, needle, block_size_) == 0) {
          return offset;
        }
      }
    }
  }

 private:
  struct Slot {
    std::uint32_t check = 0;
    std::uint32_t block_plus_one = 0;  // 0: empty
  };

  void _insert(const std::uint8_t* old_bytes, std::uint32_t block) {
    const std::uint8_t* bytes = old_bytes + std::uint64_t{block} * block_size_;
    const std::uint64_t mixed = _mix(_hash(bytes, block_size_));
    const std::uint32_t check = static_cast<std::uint32_t>(mixed);
    for (std::uint64_t at = mixed >> shift_;; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (slot.block_plus_one == 0) {
        slot = {check, block + 1};
        return;
      }
      if (slot.check == check &&
          std::memcmp(old_bytes + std::uint64_t{slot.block_plus_one - 1} * block_size_, bytes,
                      block_size_) == 0) {
        return;  // the same bytes earlier in the file
      }
    }
  }

  std::uint32_t block_size_;
  int shift_ = 0;
  std::vector<Slot> slots_;
};

// The matcher of the scan loop on the large path: the longer of the match that the current
// alignment gives and the one that the index gives for the block starting here.
class BlockMatcher {
 public:
  BlockMatcher(const BlockIndex& index, std::span<const std::uint8_t> old_data,
               std::span<const std::uint8_t> new_data)
      : index_(index),
        old_(old_data),
        new_(new_data),
        block_size_(index.block_size()),
        top_power_(_power(HASH_MULTIPLIER, index.block_size() - 1)) {}

  std::int64_t search(std::int64_t scan, std::int64_t needle_size, std::int64_t current_offset,
                      std::int64_t& position) const {
    const std::int64_t old_size = static_cast<std::int64_t>(old_.size());
    const std::int64_t new_size = static_cast<std::int64_t>(new_.size());
    const std::int64_t limit = std::min(needle_size, MAX_MEASURED_MATCH);
    std::int64_t best = 0;
    position = 0;
    const std::int64_t aligned = scan + current_offset;
    if (aligned >= 0 && aligned < old_size) {
      best = common_prefix_length(old_.data() + aligned, old_size - aligned, new_.data() + scan,
                                  limit);
      position = aligned;
    }
    if (best < limit && scan + block_size_ <= new_size) {
      const std::int64_t found = index_.find(old_.data(), new_.data() + scan, _hash_at(scan));
      if (found >= 0 && found != aligned) {
        const std::int64_t length =
            common_prefix_length(old_.data() + found, old_size - found, new_.data() + scan, limit);
        if (length > best) {
          best = length;
          position = found;
        }
      }
    }
    return best;
  }

 private:
  // The hash of the block of new bytes at `scan`, rolled on from the previous one when the scan
  // moved by one byte.
  std::uint64_t _hash_at(std::int64_t scan) const {
    const std::uint8_t* bytes = new_.data();
    if (hashed_at_ >= 0 && scan == hashed_at_ + 1) {
      hash_ = (hash_ - bytes[hashed_at_] * top_power_) * HASH_MULTIPLIER +
              bytes[hashed_at_ + block_size_];
    } else if (scan != hashed_at_) {
      hash_ = _hash(bytes + scan, block_size_);
    }
    hashed_at_ = scan;
    return hash_;
  }

  const BlockIndex& index_;
  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  std::int64_t block_size_;
  std::uint64_t top_power_;
  mutable std::int64_t hashed_at_ = -1;
  mutable std::uint64_t hash_ = 0;
};

// One range's triples, uncompressed, waiting for their turn in the patch.
struct RangeOutput {
  std::string control;
  std::string diff;
  std::string extra;

  void control_triple(std::int64_t forward, std::int64_t extra_size, std::int64_t seek) {
    for (const std::int64_t value : {forward, extra_size, seek}) {
      char buffer[8];
      encode_offset(value, reinterpret_cast<std::uint8_t*>(buffer));
      control.append(buffer, sizeof buffer);
    }
  }
};

struct RangeSink {
  RangeOutput& output;
  void control(std::int64_t forward, std::int64_t extra, std::int64_t seek) {
    output.control_triple(forward, extra, seek);
  }
  void diff(const std::uint8_t* data, std::size_t size) {
    output.diff.append(reinterpret_cast<const char*>(data), size);
  }
  void extra(const std::uint8_t* data, std::size_t size) {
    output.extra.append(reinterpret_cast<const char*>(data), size);
  }
};

ByteView _open_checked(const ViewOpener& open, std::uint64_t size, const char* which) {
  ByteView view = open();
  if (view.bytes.size() != size) {
    throw std::runtime_error(std::string("the ") + which +
                             " file changed while the patch was being made");
  }
  return view;
}

// Hands out the ranges to the workers and their outputs back in order, with a bounded number of
// outputs waiting so that memory does not grow with the file.
class RangeQueue {
 public:
  RangeQueue(std::uint64_t count, std::uint64_t ahead) : count_(count), ahead_(ahead) {}

  // The next range to diff, or false when there is none or the work was stopped.
  bool take(std::uint64_t& range) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || next_ >= count_ || next_ < consumed_ + ahead_; });
    if (stopped_ || next_ >= count_) {
      return false;
    }
    range = next_++;
    return true;
  }

  void deliver(std::uint64_t range, RangeOutput output) {
    std::lock_guard lock(mutex_);
    done_.emplace(range, std::move(output));
    changed_.notify_all();
  }

  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = error;
    }
    stopped_ = true;
    changed_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // Waits for the output of `range`; rethrows a worker's failure.
  RangeOutput collect(std::uint64_t range) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_ || done_.count(range) != 0; });
    if (error_) {
      std::rethrow_exception(error_);
    }
    RangeOutput output = std::move(done_.at(range));
    done_.erase(range);
    consumed_ = range + 1;
    changed_.notify_all();
    return output;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_;
  std::uint64_t ahead_;
  std::uint64_t next_ = 0;
  std::uint64_t consumed_ = 0;
  bool stopped_ = false;
  std::exception_ptr error_;
  std::map<std::uint64_t, RangeOutput> done_;
};

// Stops and joins the workers however the collecting ends.
class Workers {
 public:
  explicit Workers(RangeQueue& queue) : queue_(queue) {}
  ~Workers() {
    queue_.stop();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  template <typename Work>
  void start(unsigned count, Work work) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back(work);
    }
  }

 private:
  RangeQueue& queue_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::uint32_t large_diff_block_size(std::uint64_t old_size) {
  const std::uint64_t needed = (old_size + MAX_BLOCKS - 1) / MAX_BLOCKS;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(MIN_BLOCK_SIZE, needed));
}

LargePatchBlocks make_large_bsdiff_blocks(const ViewOpener& open_old, const ViewOpener& open_new,
                                          const LargeDiffSettings& settings,
                                          const DiffProgressCallback& progress) {
  const std::uint64_t old_size = open_old().bytes.size();
  const std::uint64_t new_size = open_new().bytes.size();
  const std::uint32_t block_size =
      settings.block_size != 0 ? settings.block_size : large_diff_block_size(old_size);
  const BlockIndex index(open_old, old_size, block_size, progress);

  const std::uint64_t range_size = std::max<std::uint64_t>(settings.range_size, 1);
  const std::uint64_t ranges = (new_size + range_size - 1) / range_size;
  unsigned threads = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
  threads = static_cast<unsigned>(
      std::clamp<std::uint64_t>(threads, 1, std::max<std::uint64_t>(ranges, 1)));
  // Where the applier's old position stands at the start of a range: the same offset as in the
  // new file, the right guess for a file edited in place; a wrong guess costs a few bytes.
  const auto start_of = [&](std::uint64_t range) {
    return static_cast<std::int64_t>(std::min(range * range_size, old_size));
  };

  RangeQueue queue(ranges, std::uint64_t{threads} * 2);
  Workers workers(queue);
  workers.start(threads, [&] {
    try {
      std::uint64_t range = 0;
      while (queue.take(range)) {
        const ByteView old_view = _open_checked(open_old, old_size, "old");
        const ByteView new_view = _open_checked(open_new, new_size, "new");
        const BlockMatcher matcher(index, old_view.bytes, new_view.bytes);
        ScanRange scan_range;
        scan_range.begin = static_cast<std::int64_t>(range * range_size);
        scan_range.end = static_cast<std::int64_t>(std::min(new_size, (range + 1) * range_size));
        scan_range.start_position = start_of(range);
        if (range + 1 < ranges) {
          scan_range.end_position = start_of(range + 1);
        }
        RangeOutput output;
        RangeSink sink{output};
        scan_new_range(matcher, old_view.bytes, new_view.bytes, scan_range, sink,
                       [](std::int64_t) {});
        queue.deliver(range, std::move(output));
      }
    } catch (...) {
      queue.fail(std::current_exception());
    }
  });

  BackgroundBzip2Block control_block;
  BackgroundBzip2Block diff_block;
  BackgroundBzip2Block extra_block;
  for (std::uint64_t range = 0; range < ranges; ++range) {
    const RangeOutput output = queue.collect(range);
    control_block.append(reinterpret_cast<const std::uint8_t*>(output.control.data()),
                         output.control.size());
    diff_block.append(reinterpret_cast<const std::uint8_t*>(output.diff.data()),
                      output.diff.size());
    extra_block.append(reinterpret_cast<const std::uint8_t*>(output.extra.data()),
                       output.extra.size());
    if (progress) {
      progress({"diffing", std::min(new_size, (range + 1) * range_size), new_size});
    }
  }
  LargePatchBlocks blocks;
  blocks.control = control_block.finish();
  blocks.diff = diff_block.finish();
  blocks.extra = extra_block.finish();
  blocks.new_size = new_size;
  return blocks;
}

}  // namespace updater::make_delta
