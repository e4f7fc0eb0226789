#include "patch/bsdiff_apply.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/update_error.h"
#include "patch/bsdiff_file_io.h"
#include "patch/bsdiff_triples.h"
#include "patch/byte_buffer.h"
#include "patch/byte_chunks.h"
#include "patch/bzip2_parallel.h"
#include "patch/bzip2_stream_reader.h"

// How a patch is applied, so that a hostile one cannot exhaust memory or time:
//  1. A survey decodes the control block and checks every triple without writing. It finds the
//     control and range faults and the exact number of diff and extra bytes the triples use;
//     together these are new_size when the triples fill the output. The rest of the control
//     block is decoded and discarded, up to a limit, so that its stream is tested whole.
//  2. Only then is the output buffer allocated, and kept only when the triples fill it. It is
//     not written (so on systems that commit memory lazily it costs nothing) until step 4; a size
//     that no allocation can serve fails here, instead of after decoding gigabytes of block data
//     for it.
//  3. The diff and extra blocks are decoded, on several threads, only as far as the survey's
//     counts: a block that decodes to far more than any triple uses costs nothing. They start on
//     the other cores while the survey runs, but produce no more than a fixed budget until it
//     ends. When the survey failed, the bytes are only counted, not kept (so the first fault in
//     triple order can be told, a short block included); when the allocation failed, they are
//     not decoded beyond that budget.
//  4. The triples are walked again, writing the output, and it is written with one write.
// The old file is read on a thread of its own while the blocks decode (its errors still come
// after theirs), and the output is handed to the caller's observer while it is written.
// A patch that fails is walked once more with the decoded block sizes to find the first fault in
// triple order. Errors keep the order of the plain algorithm (decoding errors of the control,
// diff and extra blocks, the old file, the allocation, then the triples' own faults) for every
// byte that the triples can use.

namespace updater {

namespace {

constexpr std::size_t HEADER_SIZE = 32;
constexpr char MAGIC[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

constexpr std::size_t CONTROL_CHUNK = std::size_t{64} << 10;
// Decoded control data kept from the survey for the later passes (some 700,000 triples; real
// patches have far fewer). A control block that decodes to more is decoded again instead, so a
// hostile one cannot make the survey hold it all.
constexpr std::size_t KEPT_CONTROL_LIMIT = std::size_t{16} << 20;
// Decoded control data allowed after the triples that the walk reads (over 2.7 million triples).
// More is refused as a corrupt control block.
constexpr std::uint64_t UNUSED_CONTROL_LIMIT = std::uint64_t{64} << 20;
// Diff and extra bytes decoded, in all, before the survey has said how many are used.
constexpr std::uint64_t EARLY_DECODE_LIMIT = std::uint64_t{32} << 20;

struct PatchBlocks {
  std::span<const std::uint8_t> control;
  std::span<const std::uint8_t> diff;
  std::span<const std::uint8_t> extra;
};

// std::bad_alloc that says what could not be allocated.
class OutputAllocationError : public std::bad_alloc {
 public:
  explicit OutputAllocationError(std::int64_t size)
      : message_("cannot allocate " + std::to_string(size) + " bytes for the new file") {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

ByteBuffer allocate_output(std::int64_t new_size) {
  if (static_cast<std::uint64_t>(new_size) >= std::numeric_limits<std::size_t>::max()) {
    throw OutputAllocationError(new_size);
  }
  // Left uninitialised: every byte is written by the triples before the file is written.
  ByteBuffer output = try_allocate_bytes(static_cast<std::size_t>(new_size));
  if (!output) {
    throw OutputAllocationError(new_size);
  }
  return output;
}

// Every bound is limited to the file's size first, so no sum of declared lengths is formed.
PatchBlocks cut_blocks(std::span<const std::uint8_t> patch, std::int64_t control_length,
                       std::int64_t diff_length) {
  const std::size_t size = patch.size();
  const std::size_t control_end = static_cast<std::uint64_t>(control_length) > size - HEADER_SIZE
                                      ? size
                                      : HEADER_SIZE + static_cast<std::size_t>(control_length);
  const std::size_t diff_end = static_cast<std::uint64_t>(diff_length) > size - control_end
                                   ? size
                                   : control_end + static_cast<std::size_t>(diff_length);
  return PatchBlocks{patch.subspan(HEADER_SIZE, control_end - HEADER_SIZE),
                     patch.subspan(control_end, diff_end - control_end), patch.subspan(diff_end)};
}

// Delivers the control triples straight from the control block's bzip2 data, recording what it
// decodes (up to KEPT_CONTROL_LIMIT) so that later passes need not decode it again.
class ControlDecoder {
 public:
  ControlDecoder(std::span<const std::uint8_t> compressed, bool record)
      : reader_(compressed, "control"), recording_(record) {}

  bool next(std::uint8_t* triple) {
    if (buffer_.size() - used_ < TRIPLE_SIZE && !refill()) {
      return false;
    }
    std::memcpy(triple, buffer_.data() + used_, TRIPLE_SIZE);
    used_ += TRIPLE_SIZE;
    return true;
  }

  // Decodes the rest of the control block, discarding it, so that a cut or corrupt stream after
  // the last triple read fails like any other. Returns false when more than UNUSED_CONTROL_LIMIT
  // bytes are left: the decoding time stays bounded, and no patch writer leaves that much unused.
  bool check_rest() {
    const std::size_t buffered = buffer_.size() - used_;
    return buffered <= UNUSED_CONTROL_LIMIT && reader_.check_ahead(UNUSED_CONTROL_LIMIT - buffered);
  }

  // Everything decoded so far, when it stayed within the limit.
  const std::vector<std::uint8_t>* recording() const { return recording_ ? &recorded_ : nullptr; }

 private:
  bool refill() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + CONTROL_CHUNK);
    const std::size_t got = reader_.read(buffer_.data() + kept, CONTROL_CHUNK);
    buffer_.resize(kept + got);
    if (recording_) {
      if (recorded_.size() + got > KEPT_CONTROL_LIMIT) {
        recording_ = false;
        std::vector<std::uint8_t>().swap(recorded_);
      } else {
        recorded_.insert(recorded_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(kept),
                         buffer_.end());
      }
    }
    return buffer_.size() >= TRIPLE_SIZE;
  }

  Bzip2StreamReader reader_;
  bool recording_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> recorded_;
  std::size_t used_ = 0;
};

// Delivers the control triples from a recording of the decoded control block.
class RecordedControl {
 public:
  explicit RecordedControl(const std::vector<std::uint8_t>& recorded) : recorded_(recorded) {}

  bool next(std::uint8_t* triple) {
    if (recorded_.size() - used_ < TRIPLE_SIZE) {
      return false;
    }
    std::memcpy(triple, recorded_.data() + used_, TRIPLE_SIZE);
    used_ += TRIPLE_SIZE;
    return true;
  }

 private:
  const std::vector<std::uint8_t>& recorded_;
  std::size_t used_ = 0;
};

// out[i] = diff[i] + old[i] (mod 256). Written as fixed-width groups so that the compiler turns
// each group into vector additions even at -O2.
void add_bytes(std::uint8_t* __restrict out, const std::uint8_t* __restrict diff,
               const std::uint8_t* __restrict old, std::size_t count) {
  constexpr std::size_t GROUP = 64;
  std::size_t i = 0;
  for (; i + GROUP <= count; i += GROUP) {
    for (std::size_t k = 0; k < GROUP; ++k) {
      out[i + k] = static_cast<std::uint8_t>(diff[i + k] + old[i + k]);
    }
  }
  for (; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(diff[i] + old[i]);
  }
}

// The add step for `count` diff bytes whose old bytes start at `old_pos`. Old positions before 0
// or at and after the end of the old file contribute 0, so only the part inside the file adds.
// A start outside the 64-bit range lies so far out that no byte of the step (fewer than 2^63)
// reaches the file.
void add_step(std::uint8_t* out, const std::uint8_t* diff, std::size_t count,
              std::span<const std::uint8_t> old, const OldPosition& old_pos) {
  std::size_t inside_begin = count;
  std::size_t inside_end = count;
  std::uint64_t first_old = 0;
  if (const std::optional<std::int64_t> start = old_pos.value()) {
    if (*start >= 0) {
      inside_begin = 0;
      first_old = static_cast<std::uint64_t>(*start);
    } else {
      // -start without overflow: -(start + 1) + 1.
      const std::uint64_t before = static_cast<std::uint64_t>(-(*start + 1)) + 1;
      inside_begin = static_cast<std::size_t>(std::min<std::uint64_t>(before, count));
    }
    const std::uint64_t old_left = first_old < old.size() ? old.size() - first_old : 0;
    inside_end =
        std::max(inside_begin,
                 static_cast<std::size_t>(std::min<std::uint64_t>(inside_begin + old_left, count)));
  }
  std::memcpy(out, diff, inside_begin);
  if (inside_end > inside_begin) {
    add_bytes(out + inside_begin, diff + inside_begin, old.data() + first_old,
              inside_end - inside_begin);
  }
  std::memcpy(out + inside_end, diff + inside_end, count - inside_end);
}

// Runs `work` on a thread of its own; its exception, if any, is kept and raised by finish() once
// the thread has been joined. Joined on destruction too, so that no thread outlives what it uses.
class SideWork {
 public:
  explicit SideWork(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;

  // Waits for the work, then raises what it raised.
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  std::exception_ptr error_;
  std::jthread thread_;  // last: started once error_ exists, joined before it goes
};

}  // namespace

std::int64_t _offtin(const std::uint8_t* buffer) {
  std::uint64_t magnitude = buffer[7] & 0x7F;
  for (int i = 6; i >= 0; --i) {
    magnitude = magnitude * 256 + buffer[i];
  }
  // The magnitude has 63 bits, so it and its negation both fit.
  const auto value = static_cast<std::int64_t>(magnitude);
  return (buffer[7] & 0x80) != 0 ? -value : value;
}

void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path, const BsdiffByteObservers& observers) {
  const FileBytes patch_file = read_whole_file(patch_path);
  const std::span<const std::uint8_t> patch = patch_file.bytes();
  if (patch.size() < HEADER_SIZE || std::memcmp(patch.data(), MAGIC, sizeof MAGIC) != 0) {
    throw UpdateApplyError(BSDIFF_FORMAT_ERROR);
  }
  const std::int64_t control_length = _offtin(patch.data() + 8);
  const std::int64_t diff_length = _offtin(patch.data() + 16);
  const std::int64_t new_size = _offtin(patch.data() + 24);
  if (std::min({control_length, diff_length, new_size}) < 0) {
    throw UpdateApplyError(BSDIFF_HEADER_ERROR);
  }
  const PatchBlocks blocks = cut_blocks(patch, control_length, diff_length);

  // The other cores decode the diff and extra blocks while this one surveys the control block.
  // Until the survey has bounded them they may produce no more than the triples of an honest
  // patch use in all (new_size), capped, so a hostile patch's early decoding stays cheap.
  Bzip2Decoding decoding({{blocks.diff, "diff"}, {blocks.extra, "extra"}},
                         std::min(static_cast<std::uint64_t>(new_size), EARLY_DECODE_LIMIT));

  ControlDecoder survey_control(blocks.control, true);
  const WalkResult survey = walk_triples(
      new_size, UNLIMITED, UNLIMITED,
      [&](std::uint8_t* triple) { return survey_control.next(triple); }, [](const TripleStep&) {});
  if (!survey_control.check_rest()) {
    throw UpdateApplyError(BSDIFF_CONTROL_ERROR);
  }

  const bool fillable = survey.fault == TripleFault::none;
  ByteBuffer output;
  std::exception_ptr allocation_error;
  // Tried also when the triples cannot fill the output, since the plain algorithm allocates
  // before it walks them: reserving untouched memory costs nothing.
  try {
    output = allocate_output(new_size);
  } catch (const std::bad_alloc&) {
    // Reported after the block decoding errors and the old file's errors, as in the plain
    // algorithm, which decodes and reads first.
    allocation_error = std::current_exception();
  }
  if (!fillable) {
    output.reset();
  }

  // Without an output buffer no block byte can ever be used: the blocks are then only checked
  // as far as that costs nothing (their framing, or the first BZIP2_CHECK_AHEAD bytes).
  const bool keep = output != nullptr;
  const std::uint64_t diff_need = allocation_error ? 0 : survey.diff_used;
  const std::uint64_t extra_need = allocation_error ? 0 : survey.extra_used;
  const Bzip2Demand demands[] = {{diff_need, keep}, {extra_need, keep}};
  FileBytes old_file;
  std::vector<Bzip2Output> decoded;
  {
    // The old file's errors come after the blocks' own, so the reader is waited for only once
    // the blocks have decoded.
    SideWork old_reader([&] {
      old_file = read_whole_file(old_path);
      if (observers.old_bytes && fillable && !allocation_error) {
        observers.old_bytes(old_file.bytes());
      }
    });
    decoded = decoding.finish(demands);
    old_reader.finish();
  }
  Bzip2Output& diff = decoded[0];
  Bzip2Output& extra = decoded[1];
  if (allocation_error) {
    std::rethrow_exception(allocation_error);
  }

  const auto replay = [&](std::uint64_t diff_available, std::uint64_t extra_available,
                          auto&& on_step) {
    if (const std::vector<std::uint8_t>* recorded = survey_control.recording()) {
      RecordedControl feed(*recorded);
      return walk_triples(
          new_size, diff_available, extra_available,
          [&](std::uint8_t* triple) { return feed.next(triple); }, on_step);
    }
    ControlDecoder feed(blocks.control, false);
    return walk_triples(
        new_size, diff_available, extra_available,
        [&](std::uint8_t* triple) { return feed.next(triple); }, on_step);
  };

  if (!fillable || diff.size < survey.diff_used || extra.size < survey.extra_used) {
    // The survey ran out of triples, and the blocks hold every byte the triples before that use:
    // a walk limited by the blocks stops at the same place, so the control block (which may be
    // huge) need not be walked again.
    if (survey.fault == TripleFault::control && diff.size >= survey.diff_used &&
        extra.size >= survey.extra_used) {
      throw UpdateApplyError(message_of(survey.fault));
    }
    const WalkResult check = replay(diff.size, extra.size, [](const TripleStep&) {});
    throw UpdateApplyError(check.fault != TripleFault::none ? message_of(check.fault)
                                                            : message_of(survey.fault));
  }

  ByteCursor diff_cursor(diff.bytes);
  ByteCursor extra_cursor(extra.bytes);
  replay(diff.size, extra.size, [&](const TripleStep& step) {
    std::uint8_t* target = output.get() + step.new_pos;
    OldPosition old_pos = step.old_pos;
    for (auto left = static_cast<std::uint64_t>(step.add_len); left > 0;) {
      const std::span<const std::uint8_t> run = diff_cursor.next(left);
      if (run.empty()) {
        throw std::logic_error("bsdiff: decoded diff data ended before the checked length");
      }
      add_step(target, run.data(), run.size(), old_file.bytes(), old_pos);
      target += run.size();
      old_pos.advance(static_cast<std::int64_t>(run.size()));
      left -= run.size();
    }
    for (auto left = static_cast<std::uint64_t>(step.copy_len); left > 0;) {
      const std::span<const std::uint8_t> run = extra_cursor.next(left);
      if (run.empty()) {
        throw std::logic_error("bsdiff: decoded extra data ended before the checked length");
      }
      std::memcpy(target, run.data(), run.size());
      target += run.size();
      left -= run.size();
    }
  });

  const std::span<const std::uint8_t> new_bytes(output.get(), static_cast<std::size_t>(new_size));
  if (!observers.new_bytes) {
    write_whole_file(new_path, new_bytes);
    return;
  }
  SideWork observer([&] { observers.new_bytes(new_bytes); });
  write_whole_file(new_path, new_bytes);
  observer.finish();
}

}  // namespace updater
