#include "patch/bzip2_window.h"

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "patch/bzip2_framing.h"
#include "patch/bzip2_memory.h"
#include "patch/bzip2_stream_reader.h"

namespace updater {

namespace {

// Decoded bytes travel in pieces of this size.
constexpr std::size_t PIECE_SIZE = std::size_t{256} << 10;
// Decoded bytes a block may hold before its reader reaches them; its decoder then waits.
constexpr std::size_t BLOCK_HOLD = std::size_t{768} << 10;
// Blocks of one source being decoded at once, the one being read included.
constexpr std::size_t BLOCKS_AHEAD = 3;
// Decoding threads besides the reader's.
constexpr unsigned MAX_WORKERS = 2;
// libbz2's state for one decoder of 900 kB blocks (its largest table is 3.6 MB), with the block's
// compressed bytes (at most MAX_LOCATED_BLOCK_BYTES) copied into a stream of its own.
constexpr std::uint64_t DECODER_STATE = std::uint64_t{9} << 19;

// One located bzip2 block decoded piece by piece, so that its reader can take the first bytes
// while the rest are still to come, and so that any thread can drive it for a while.
class BlockDecoder {
 public:
  enum class Step { more, last, failed };

  BlockDecoder(std::span<const std::uint8_t> data, const Bzip2BlockSpan& block, Bzip2Memory& memory)
      : input_(standalone_bzip2_stream(data, block)) {
    memory.attach(stream_);
    started_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    stream_.next_in = reinterpret_cast<char*>(input_.data());
    stream_.avail_in = static_cast<unsigned int>(input_.size());
  }
  ~BlockDecoder() {
    if (started_) {
      BZ2_bzDecompressEnd(&stream_);
    }
  }
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Fills `piece` with the next decoded bytes: a full piece (more), the block's last bytes
  // (last, possibly none), or nothing usable (failed: the block does not decode on its own).
  Step step(BytePiece& piece) {
    if (!started_) {
      return Step::failed;
    }
    piece = BytePiece{allocate_bytes(PIECE_SIZE), 0};
    while (piece.size < PIECE_SIZE) {
      const unsigned int offered_in = stream_.avail_in;
      const std::size_t room = PIECE_SIZE - piece.size;
      stream_.next_out = reinterpret_cast<char*>(piece.data.get() + piece.size);
      stream_.avail_out = static_cast<unsigned int>(room);
      const int code = BZ2_bzDecompress(&stream_);
      const std::size_t produced = room - stream_.avail_out;
      piece.size += produced;
      if (code == BZ_STREAM_END) {
        // Only the padding bits of its last byte may follow the block in its own stream.
        return stream_.avail_in == 0 ? Step::last : Step::failed;
      }
      if (code != BZ_OK || (produced == 0 && stream_.avail_in == offered_in)) {
        return Step::failed;
      }
    }
    return Step::more;
  }

 private:
  std::vector<std::uint8_t> input_;
  bz_stream stream_{};
  bool started_ = false;
};

enum class SlotOwner { nobody, worker, reader };

// A block taken up for decoding, from the one being read to the last decoded ahead.
struct Slot {
  SlotOwner owner = SlotOwner::nobody;
  std::deque<BytePiece> pieces;
  std::size_t held = 0;  // bytes in `pieces`
  bool ended = false;    // every byte of the block is in `pieces` or was taken
  bool failed = false;
  std::unique_ptr<BlockDecoder> decoder;  // when the reader decodes the block itself
};

struct SourceState {
  Bzip2Source source;
  std::optional<std::vector<Bzip2BlockSpan>> blocks;
  std::size_t head = 0;    // the block being read
  std::deque<Slot> slots;  // blocks head, head + 1, ... taken up so far
  // The reader's side.
  BytePiece current;
  std::size_t offset = 0;
  std::unique_ptr<Bzip2StreamReader> whole;  // set when decoding front to back
  Bzip2Memory memory;                        // for blocks the reader decodes itself
};

}  // namespace

class BlockWindow {
 public:
  BlockWindow(std::vector<Bzip2Source> sources, bool locate) : front_to_back_(!locate) {
    for (Bzip2Source& source : sources) {
      states_.push_back(std::make_unique<SourceState>());
      states_.back()->source = std::move(source);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = locate ? std::min(cores, MAX_WORKERS) : 0;
    for (unsigned i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }

  // The workers' decoders with the piece each fills, the reader's own (one per source), the
  // pieces each source's blocks may hold ahead of the reader (a block takes one more piece while
  // it holds less than BLOCK_HOLD), the piece the reader is taking bytes from, and each source's
  // located layout.
  static std::uint64_t memory_bound() {
    constexpr std::uint64_t sources = 2;
    return (MAX_WORKERS + sources) * (DECODER_STATE + PIECE_SIZE) +
           sources * BLOCKS_AHEAD * (BLOCK_HOLD + PIECE_SIZE) + sources * PIECE_SIZE +
           sources * LOCATED_LAYOUT_BYTES;
  }

  ~BlockWindow() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
  }
  BlockWindow(const BlockWindow&) = delete;
  BlockWindow& operator=(const BlockWindow&) = delete;

  std::span<const std::uint8_t> next(std::size_t index, std::uint64_t limit) {
    prepare();
    SourceState& state = *states_.at(index);
    if (state.offset == state.current.size) {
      state.current = BytePiece{};
      state.offset = 0;
      if (!fetch(state, limit)) {
        return {};
      }
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, state.current.size - state.offset));
    const std::span<const std::uint8_t> run(state.current.data.get() + state.offset, count);
    state.offset += count;
    return run;
  }

  void finish(std::size_t index) {
    prepare();
    SourceState& state = *states_.at(index);
    state.current = BytePiece{};
    state.offset = 0;
    if (!state.blocks) {
      if (!state.whole) {
        state.whole =
            std::make_unique<Bzip2StreamReader>(state.source.data, state.source.block_name);
      }
      state.whole->check_ahead(BZIP2_CHECK_AHEAD);
      return;
    }
    // The block that held the last byte taken is still the head, unless it had ended and been
    // left; its remaining bytes are decoded so that its checksum is tested.
    std::unique_lock lock(mutex_);
    if (last_block_[index] == SIZE_MAX || last_block_[index] != state.head || state.slots.empty()) {
      return;
    }
    for (;;) {
      Slot& slot = state.slots.front();
      slot.pieces.clear();
      slot.held = 0;
      changed_.notify_all();
      if (slot.ended) {
        return;
      }
      if (slot.failed) {
        throw Bzip2BlockNotAlone();
      }
      if (slot.owner == SlotOwner::nobody || slot.owner == SlotOwner::reader) {
        slot.owner = SlotOwner::reader;
        drive_inline(state, slot, lock);
        continue;
      }
      changed_.wait(lock);
    }
  }

 private:
  // Locates every source's blocks, once, by whichever thread comes first.
  void prepare() {
    std::call_once(prepared_, [this] {
      for (std::unique_ptr<SourceState>& state : states_) {
        if (!front_to_back_) {
          state->blocks = locate_bzip2_blocks(state->source.data);
        }
      }
      const std::lock_guard lock(mutex_);
      last_block_.assign(states_.size(), SIZE_MAX);
      changed_.notify_all();
    });
  }

  // Makes the next piece of `state` current; false when the source has no more.
  bool fetch(SourceState& state, std::uint64_t limit) {
    if (!state.blocks) {
      return read_whole(state, limit);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      if (state.head >= state.blocks->size()) {
        return false;
      }
      if (state.slots.empty()) {
        state.slots.emplace_back();
      }
      Slot& slot = state.slots.front();
      if (!slot.pieces.empty()) {
        state.current = std::move(slot.pieces.front());
        slot.pieces.pop_front();
        slot.held -= state.current.size;
        last_block_[source_index(state)] = state.head;
        changed_.notify_all();
        if (state.current.size == 0) {
          continue;
        }
        return true;
      }
      if (slot.ended) {
        state.slots.pop_front();
        ++state.head;
        changed_.notify_all();
        continue;
      }
      if (slot.failed) {
        throw Bzip2BlockNotAlone();
      }
      if (slot.owner != SlotOwner::worker) {
        slot.owner = SlotOwner::reader;
        drive_inline(state, slot, lock);
        continue;
      }
      changed_.wait(lock);
    }
  }

  std::size_t source_index(const SourceState& state) const {
    for (std::size_t i = 0; i < states_.size(); ++i) {
      if (states_[i].get() == &state) {
        return i;
      }
    }
    throw std::logic_error("bzip2 window: unknown source");
  }

  // The reader decodes one piece of a block that no worker has taken.
  void drive_inline(SourceState& state, Slot& slot, std::unique_lock<std::mutex>& lock) {
    const std::size_t block = state.head;
    lock.unlock();
    BytePiece piece;
    BlockDecoder::Step step = BlockDecoder::Step::failed;
    {
      if (!slot.decoder) {
        slot.decoder =
            std::make_unique<BlockDecoder>(state.source.data, (*state.blocks)[block], state.memory);
      }
      step = slot.decoder->step(piece);
      if (step != BlockDecoder::Step::more) {
        slot.decoder.reset();
      }
    }
    lock.lock();
    if (step == BlockDecoder::Step::failed) {
      slot.failed = true;
      return;
    }
    slot.held += piece.size;
    slot.pieces.push_back(std::move(piece));
    slot.ended = step == BlockDecoder::Step::last;
  }

  // The reader's piece of a source decoded front to back, never past `limit` bytes, so that what
  // is tested after the last byte used is exactly what decoding the whole data would test.
  bool read_whole(SourceState& state, std::uint64_t limit) {
    if (!state.whole) {
      state.whole = std::make_unique<Bzip2StreamReader>(state.source.data, state.source.block_name);
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, PIECE_SIZE));
    state.current = BytePiece{allocate_bytes(want), 0};
    state.current.size = state.whole->read(state.current.data.get(), want);
    return state.current.size > 0;
  }

  // A block some source may decode ahead now: the source whose next block is nearest its reader.
  std::optional<std::pair<std::size_t, std::size_t>> pick() {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::size_t best_distance = SIZE_MAX;
    for (std::size_t i = 0; i < states_.size(); ++i) {
      SourceState& state = *states_[i];
      if (!state.blocks) {
        continue;
      }
      // The first slot not yet taken up, or the head's when nobody decodes it yet.
      std::size_t distance = 0;
      for (; distance < state.slots.size(); ++distance) {
        if (state.slots[distance].owner == SlotOwner::nobody) {
          break;
        }
      }
      if (distance >= BLOCKS_AHEAD || state.head + distance >= state.blocks->size()) {
        continue;
      }
      if (distance < best_distance) {
        best_distance = distance;
        best = std::make_pair(i, distance);
      }
    }
    return best;
  }

  void work() {
    Bzip2Memory memory;
    try {
      prepare();
      std::unique_lock lock(mutex_);
      for (;;) {
        std::optional<std::pair<std::size_t, std::size_t>> task;
        changed_.wait(lock, [&] { return stopping_ || (task = pick()).has_value(); });
        if (stopping_) {
          return;
        }
        SourceState& state = *states_[task->first];
        while (state.slots.size() <= task->second) {
          state.slots.emplace_back();
        }
        const std::size_t block = state.head + task->second;
        state.slots[task->second].owner = SlotOwner::worker;
        lock.unlock();
        try {
          decode_block(state, block, memory, lock);
        } catch (...) {
          // Only allocation fails here. The reader then starts again front to back, on its own
          // thread, where the same failure is reported.
          if (!lock.owns_lock()) {
            lock.lock();
          }
          slot_of(state, block).failed = true;
          changed_.notify_all();
        }
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      stopping_ = true;  // prepare() failed: nothing is located, the reader decodes everything
    }
  }

  // The slot of `block` in `state`; slots before the head are gone, and the head only moves past
  // a block once it has ended, which only its owner can tell.
  Slot& slot_of(SourceState& state, std::size_t block) { return state.slots[block - state.head]; }

  void decode_block(SourceState& state, std::size_t block, Bzip2Memory& memory,
                    std::unique_lock<std::mutex>& lock) {
    BlockDecoder decoder(state.source.data, (*state.blocks)[block], memory);
    for (;;) {
      BytePiece piece;
      const BlockDecoder::Step step = decoder.step(piece);
      lock.lock();
      Slot& slot = slot_of(state, block);
      if (step == BlockDecoder::Step::failed) {
        slot.failed = true;
        changed_.notify_all();
        return;
      }
      slot.held += piece.size;
      slot.pieces.push_back(std::move(piece));
      if (step == BlockDecoder::Step::last) {
        slot.ended = true;
        changed_.notify_all();
        return;
      }
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || slot_of(state, block).held < BLOCK_HOLD; });
      if (stopping_) {
        return;
      }
      lock.unlock();
    }
  }

  std::vector<std::unique_ptr<SourceState>> states_;
  std::once_flag prepared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  const bool front_to_back_;
  std::vector<std::size_t> last_block_;
  std::vector<std::jthread> workers_;  // last: joined before anything they use goes
};

Bzip2BlockNotAlone::Bzip2BlockNotAlone()
    : std::runtime_error("bzip2: a located block does not decode on its own") {}

Bzip2Window::Bzip2Window(std::vector<Bzip2Source> sources, bool locate)
    : window_(std::make_unique<BlockWindow>(std::move(sources), locate)) {}

Bzip2Window::~Bzip2Window() = default;

std::span<const std::uint8_t> Bzip2Window::next(std::size_t source, std::uint64_t limit) {
  return window_->next(source, limit);
}

void Bzip2Window::finish(std::size_t source) {
  window_->finish(source);
}

std::uint64_t Bzip2Window::memory_bound() {
  return BlockWindow::memory_bound();
}

}  // namespace updater
