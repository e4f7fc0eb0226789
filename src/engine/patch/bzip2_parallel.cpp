#include "patch/bzip2_parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "patch/bzip2_framing.h"
#include "patch/bzip2_memory.h"
#include "patch/bzip2_stream_reader.h"

namespace updater {

namespace {

constexpr std::size_t PIECE_SIZE = std::size_t{4} << 20;
constexpr std::size_t SCRATCH_SIZE = std::size_t{1} << 20;
// Decoding threads besides the caller's, whatever the number of cores: as many as the streaming
// window uses.
constexpr unsigned MAX_DECODING_THREADS = 2;

enum class BlockState { pending, done, failed, skipped };

struct BlockResult {
  BlockState state = BlockState::pending;
  ByteChunks bytes;
  std::uint64_t size = 0;
};

struct JobState {
  std::optional<std::vector<Bzip2BlockSpan>> blocks;
  std::vector<BlockResult> results;
  // Blocks 0 .. done_prefix - 1 are decoded and hold done_bytes bytes together.
  std::size_t done_prefix = 0;
  std::uint64_t done_bytes = 0;
  // The first block that failed to decode on its own. Blocks after it are useless: either it
  // holds needed bytes and the job is decoded as a whole, or it and all later blocks lie past
  // the needed bytes. Blocks before it still count, so that the outcome never depends on which
  // thread finished first.
  std::size_t first_failed = SIZE_MAX;
};

struct Task {
  std::size_t job;
  std::size_t block;
};

enum class BlockOutcome { decoded, failed, abandoned };

// Decodes one located block on its own. Any failure only means "decode this job as a whole":
// the block may have been located wrongly, and the whole-data decode reports the real error.
//
// The first SCRATCH_SIZE bytes go to the worker's scratch buffer. A block that ends there is
// copied out at its exact size, so that thousands of tiny blocks (one per joined stream) cost
// their bytes and not a large piece each; a longer block moves on into PIECE_SIZE pieces, each
// filled completely before the next is allocated. A partly used last piece costs only the
// pages written.
BlockOutcome decode_located_block(std::span<const std::uint8_t> data, const Bzip2BlockSpan& block,
                                  bool keep, const std::function<bool()>& still_needed,
                                  Bzip2Memory& memory, std::uint8_t* scratch, BlockResult& result) {
  std::vector<std::uint8_t> stream_bytes = standalone_bzip2_stream(data, block);
  bz_stream stream{};
  memory.attach(stream);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    return BlockOutcome::failed;
  }
  BzipStreamGuard guard(stream);
  stream.next_in = reinterpret_cast<char*>(stream_bytes.data());
  stream.avail_in = static_cast<unsigned int>(stream_bytes.size());
  std::size_t in_scratch = 0;
  BytePiece piece;  // the piece being filled, once the block has outgrown the scratch buffer
  for (;;) {
    if (!still_needed()) {
      return BlockOutcome::abandoned;
    }
    std::uint8_t* target = scratch;
    std::size_t room = SCRATCH_SIZE;
    if (keep && !piece.data) {
      if (in_scratch == SCRATCH_SIZE) {
        piece = BytePiece{allocate_bytes(PIECE_SIZE), SCRATCH_SIZE};
        std::memcpy(piece.data.get(), scratch, SCRATCH_SIZE);
        continue;
      }
      target = scratch + in_scratch;
      room = SCRATCH_SIZE - in_scratch;
    } else if (keep) {
      if (piece.size == PIECE_SIZE) {
        result.bytes.append(std::move(piece));
        piece = BytePiece{allocate_bytes(PIECE_SIZE), 0};
      }
      target = piece.data.get() + piece.size;
      room = PIECE_SIZE - piece.size;
    }
    const unsigned int offered_in = stream.avail_in;
    stream.next_out = reinterpret_cast<char*>(target);
    stream.avail_out = static_cast<unsigned int>(room);
    const int code = BZ2_bzDecompress(&stream);
    const std::size_t produced = room - stream.avail_out;
    result.size += produced;
    if (keep) {
      (piece.data ? piece.size : in_scratch) += produced;
    }
    if (code == BZ_STREAM_END) {
      // Only the padding bits of its last byte may follow the block in the stream built for it.
      if (stream.avail_in != 0) {
        return BlockOutcome::failed;
      }
      if (keep && !piece.data && in_scratch > 0) {
        piece = BytePiece{allocate_bytes(in_scratch), in_scratch};
        std::memcpy(piece.data.get(), scratch, in_scratch);
      }
      if (piece.data) {
        result.bytes.append(std::move(piece));
      }
      return BlockOutcome::decoded;
    }
    if (code != BZ_OK || (produced == 0 && stream.avail_in == offered_in)) {
      return BlockOutcome::failed;
    }
  }
}

// Decodes a job's data front to back in one piece: used when its blocks could not be located or
// one of them did not decode on its own. Errors here are libbz2's own, for the real data.
Bzip2Output decode_whole(const Bzip2Job& job) {
  Bzip2StreamReader reader(job.data, job.block_name);
  Bzip2Output output;
  ByteBuffer scratch;
  while (output.size < job.need) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, job.need - output.size));
    std::size_t got = 0;
    if (job.keep) {
      BytePiece piece{allocate_bytes(want), 0};
      got = reader.read(piece.data.get(), want);
      piece.size = got;
      if (got > 0) {
        output.bytes.append(std::move(piece));
      }
    } else {
      if (!scratch) {
        scratch = allocate_bytes(PIECE_SIZE);
      }
      got = reader.read(scratch.get(), want);
    }
    output.size += got;
    if (got < want) {
      break;
    }
  }
  reader.check_ahead(BZIP2_CHECK_AHEAD);
  return output;
}

}  // namespace

// Jobs are decoded by a pool of threads that take blocks in order. The pool may start before the
// demands are known ("early"); until then it produces at most early_limit bytes, keeping them all,
// and a thread that reaches the limit waits, inside its block, for the demands or the stop.
class ParallelBzip2Decoder {
 public:
  ParallelBzip2Decoder(std::vector<Bzip2Source> sources, std::uint64_t early_limit)
      : states_(sources.size()), early_limit_(early_limit) {
    jobs_.reserve(sources.size());
    for (Bzip2Source& source : sources) {
      jobs_.push_back(Bzip2Job{source.data, std::move(source.block_name), 0, true});
    }
  }
  ~ParallelBzip2Decoder() { stop(); }
  ParallelBzip2Decoder(const ParallelBzip2Decoder&) = delete;
  ParallelBzip2Decoder& operator=(const ParallelBzip2Decoder&) = delete;

  // Starts decoding on the cores besides the caller's, on as many as the applier's budget counts
  // decoders for (each holds libbz2's tables and a block's output). One helper locates the blocks
  // first and then starts as many more as there are blocks for them.
  void start() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (cores < 2) {
      return;
    }
    const unsigned threads = std::min(cores - 1, MAX_DECODING_THREADS);
    helper_ = std::jthread([this, threads] {
      std::vector<std::jthread> more;
      try {
        prepare();
        const std::size_t wanted = std::min<std::size_t>(threads, tasks_.size());
        for (std::size_t i = 1; i < wanted; ++i) {
          more.emplace_back([this] { work(); });
        }
      } catch (...) {
        keep_error(std::current_exception());
      }
      work();
    });
  }

  std::vector<Bzip2Output> finish(std::span<const Bzip2Demand> demands) {
    if (demands.size() != jobs_.size()) {
      throw std::logic_error("bzip2 decoding: one demand per source expected");
    }
    {
      const std::lock_guard lock(mutex_);
      for (std::size_t j = 0; j < jobs_.size(); ++j) {
        jobs_[j].need = demands[j].need;
        jobs_[j].keep = demands[j].keep;
      }
      settled_ = true;
    }
    settled_changed_.notify_all();
    work();
    if (helper_.joinable()) {
      helper_.join();
    }
    if (error_) {
      std::rethrow_exception(error_);
    }
    std::vector<Bzip2Output> outputs;
    outputs.reserve(jobs_.size());
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
      outputs.push_back(collect(j));
    }
    return outputs;
  }

 private:
  // Abandons what is left and waits for the helpers.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    settled_changed_.notify_all();
    if (helper_.joinable()) {
      helper_.join();
    }
  }

  // Locates every job's blocks and lists them as tasks, once, by whichever thread comes first.
  void prepare() {
    std::call_once(prepared_, [this] {
      for (std::size_t j = 0; j < jobs_.size(); ++j) {
        JobState& state = states_[j];
        state.blocks = locate_bzip2_blocks(jobs_[j].data);
        if (!state.blocks) {
          continue;
        }
        state.results.resize(state.blocks->size());
        for (std::size_t b = 0; b < state.blocks->size(); ++b) {
          tasks_.push_back(Task{j, b});
        }
      }
    });
  }

  // Whether a block's decoding should go on, now that it has produced `produced` bytes, of which
  // `counted` were counted against the early limit before.
  bool still_needed(const Task& task, std::uint64_t& counted, std::uint64_t produced) {
    std::unique_lock lock(mutex_);
    if (!settled_) {
      early_bytes_ += produced - counted;
      counted = produced;
      if (early_bytes_ >= early_limit_) {
        settled_changed_.wait(lock, [this] { return settled_ || stopping_; });
      }
    }
    if (stopping_) {
      return false;
    }
    const JobState& state = states_[task.job];
    if (task.block > state.first_failed) {
      return false;
    }
    return !settled_ || state.done_bytes < jobs_[task.job].need;
  }

  // A block's data is kept unless the demands, once known, say the job keeps none.
  bool keeps(const Task& task) {
    const std::lock_guard lock(mutex_);
    return !settled_ || jobs_[task.job].keep;
  }

  void work() {
    try {
      prepare();
      ByteBuffer scratch;
      Bzip2Memory memory;
      for (;;) {
        const std::size_t index = next_task_.fetch_add(1);
        if (failed_.load() || index >= tasks_.size()) {
          return;
        }
        const Task task = tasks_[index];
        BlockResult result;
        BlockOutcome outcome = BlockOutcome::abandoned;
        std::uint64_t counted = 0;
        if (still_needed(task, counted, 0)) {
          if (!scratch) {
            scratch = allocate_bytes(SCRATCH_SIZE);
          }
          outcome = decode_located_block(
              jobs_[task.job].data, (*states_[task.job].blocks)[task.block], keeps(task),
              [&] { return still_needed(task, counted, result.size); }, memory, scratch.get(),
              result);
        }
        record(task, outcome, std::move(result));
      }
    } catch (...) {
      keep_error(std::current_exception());
    }
  }

  void keep_error(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(error);
    }
    failed_.store(true);
  }

  void record(const Task& task, BlockOutcome outcome, BlockResult result) {
    const std::lock_guard lock(mutex_);
    JobState& state = states_[task.job];
    switch (outcome) {
      case BlockOutcome::decoded:
        result.state = BlockState::done;
        break;
      case BlockOutcome::failed:
        result = BlockResult{};
        result.state = BlockState::failed;
        state.first_failed = std::min(state.first_failed, task.block);
        break;
      case BlockOutcome::abandoned:
        result = BlockResult{};
        result.state = BlockState::skipped;
        break;
    }
    state.results[task.block] = std::move(result);
    while (state.done_prefix < state.results.size() &&
           state.results[state.done_prefix].state == BlockState::done) {
      state.done_bytes += state.results[state.done_prefix].size;
      ++state.done_prefix;
    }
  }

  Bzip2Output collect(std::size_t j) {
    const Bzip2Job& job = jobs_[j];
    JobState& state = states_[j];
    if (!state.blocks) {
      return decode_whole(job);
    }
    Bzip2Output output;
    for (BlockResult& result : state.results) {
      if (output.size >= job.need) {
        break;  // this block and the rest start past the needed bytes
      }
      if (result.state != BlockState::done) {
        return decode_whole(job);
      }
      output.size += result.size;
      output.bytes.append(std::move(result.bytes));
    }
    output.size = std::min(output.size, job.need);
    if (job.keep) {
      output.bytes.truncate(output.size);
    } else {
      output.bytes = ByteChunks{};  // decoded before the demands said none are kept
    }
    return output;
  }

  std::vector<Bzip2Job> jobs_;  // need and keep are set by finish()
  std::vector<JobState> states_;
  std::vector<Task> tasks_;
  std::once_flag prepared_;
  std::atomic<std::size_t> next_task_{0};
  std::atomic<bool> failed_{false};  // an error is kept: the remaining tasks are left alone
  std::mutex mutex_;
  std::condition_variable settled_changed_;
  bool settled_ = false;
  bool stopping_ = false;
  const std::uint64_t early_limit_;
  std::uint64_t early_bytes_ = 0;
  std::exception_ptr error_;
  std::jthread helper_;  // last: joined before anything it uses goes
};

Bzip2Decoding::Bzip2Decoding(std::vector<Bzip2Source> sources, std::uint64_t early_limit)
    : decoder_(std::make_unique<ParallelBzip2Decoder>(std::move(sources), early_limit)) {
  decoder_->start();
}

Bzip2Decoding::~Bzip2Decoding() = default;

std::vector<Bzip2Output> Bzip2Decoding::finish(std::span<const Bzip2Demand> demands) {
  return decoder_->finish(demands);
}

std::vector<Bzip2Output> decode_bzip2_jobs(std::span<const Bzip2Job> jobs) {
  std::vector<Bzip2Source> sources;
  std::vector<Bzip2Demand> demands;
  for (const Bzip2Job& job : jobs) {
    sources.push_back(Bzip2Source{job.data, job.block_name});
    demands.push_back(Bzip2Demand{job.need, job.keep});
  }
  Bzip2Decoding decoding(std::move(sources), 0);
  return decoding.finish(demands);
}

}  // namespace updater
