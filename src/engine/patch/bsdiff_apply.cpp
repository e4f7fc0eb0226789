#include "patch/bsdiff_apply.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/update_error.h"
#include "patch/bsdiff_triples.h"
#include "patch/byte_buffer.h"
#include "patch/byte_chunks.h"
#include "patch/bzip2_parallel.h"
#include "patch/bzip2_stream_reader.h"
#include "patch/bzip2_window.h"
#include "patch/patch_files.h"

// How a patch is applied, so that a hostile one cannot exhaust memory or time, and so that no
// file is ever held whole:
//  1. A survey decodes the control block and checks every triple without writing. It finds the
//     control and range faults and the exact number of diff and extra bytes the triples use;
//     together these are new_size when the triples fill the output. The rest of the control
//     block is decoded and discarded, up to a limit, so that its stream is tested whole. Meanwhile
//     the other cores decode the first blocks of the diff and extra data, a bounded window ahead.
//  2. When the triples fill the output, they are walked again and the new file is written as it
//     is made, into a file beside it that replaces it only once the whole patch applied: the diff
//     and extra bytes come from the window as they are decoded, the old bytes are read where the
//     triples point, and a buffer of OUTPUT_CHUNK bytes goes to the caller's observer and to the
//     file whenever it fills. The old file is read front to back for its observer on a thread of
//     its own. The patch itself is only mapped.
//  3. Whatever fails (a survey fault, a block that does not decode, a short block, a file error),
//     the blocks are decoded once more, counting only, as far as the triples before the first
//     fault use them, so that errors keep the order of the plain algorithm: decoding errors of
//     the control, diff and extra blocks, the old file's, then the triples' own faults in triple
//     order, then anything else (writing, an observer).
// Memory therefore stays that of the window, the control data kept from the survey and two
// buffers, whatever the files' sizes.

namespace updater {

namespace {

constexpr std::size_t HEADER_SIZE = 32;
constexpr char MAGIC[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

constexpr std::size_t CONTROL_CHUNK = std::size_t{64} << 10;
// Decoded control data kept from the survey for the later passes (some 87,000 triples; real
// patches have far fewer). A control block that decodes to more is decoded again instead, so a
// hostile one cannot make the survey hold it all.
constexpr std::size_t KEPT_CONTROL_LIMIT = std::size_t{2} << 20;
// Decoded control data allowed after the triples that the walk reads (over 2.7 million triples).
// More is refused as a corrupt control block.
constexpr std::uint64_t UNUSED_CONTROL_LIMIT = std::uint64_t{64} << 20;
// The new file is written, and shown to its observer, in pieces of this size.
constexpr std::size_t OUTPUT_CHUNK = std::size_t{1} << 20;
// The old file is read for its observer in pieces of this size.
constexpr std::size_t OLD_CHUNK = std::size_t{1} << 20;

struct PatchBlocks {
  std::span<const std::uint8_t> control;
  std::span<const std::uint8_t> diff;
  std::span<const std::uint8_t> extra;
};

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

// The old file, read where the triples point.
class OldBytes {
 public:
  OldBytes(const PositionalFile& file, const std::filesystem::path& path)
      : file_(file), path_(path), buffer_(allocate_bytes(OUTPUT_CHUNK)) {}

  std::uint64_t size() const { return file_.size(); }

  // The `count` (at most OUTPUT_CHUNK) bytes from `offset`, all inside the file's size.
  const std::uint8_t* read(std::uint64_t offset, std::size_t count) {
    if (file_.read_at(offset, buffer_.get(), count) != count) {
      // The file shrank since its size was taken.
      throw std::filesystem::filesystem_error("cannot read file", path_,
                                              std::make_error_code(std::errc::io_error));
    }
    return buffer_.get();
  }

 private:
  const PositionalFile& file_;
  const std::filesystem::path& path_;
  ByteBuffer buffer_;
};

// The add step for `count` (at most OUTPUT_CHUNK) diff bytes whose old bytes start at `old_pos`.
// Old positions before 0 or at and after the end of the old file contribute 0, so only the part
// inside the file adds. A start outside the 64-bit range lies so far out that no byte of the step
// (fewer than 2^63) reaches the file.
void add_step(std::uint8_t* out, const std::uint8_t* diff, std::size_t count, OldBytes& old,
              const OldPosition& old_pos) {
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
    add_bytes(out + inside_begin, diff + inside_begin,
              old.read(first_old, inside_end - inside_begin), inside_end - inside_begin);
  }
  std::memcpy(out + inside_end, diff + inside_end, count - inside_end);
}

// The new file's bytes on their way out: gathered into chunks, each shown to the observer and
// written once full.
class NewBytes {
 public:
  NewBytes(SequentialWriter& writer, const BsdiffByteObservers& observers)
      : writer_(writer), observers_(observers), buffer_(allocate_bytes(OUTPUT_CHUNK)) {}

  std::uint8_t* target() { return buffer_.get() + used_; }
  std::size_t room() const { return OUTPUT_CHUNK - used_; }
  void advance(std::size_t count) {
    used_ += count;
    if (used_ == OUTPUT_CHUNK) {
      flush();
    }
  }
  void flush() {
    const std::span<const std::uint8_t> chunk(buffer_.get(), used_);
    if (observers_.new_bytes && !chunk.empty()) {
      observers_.new_bytes(chunk);
    }
    writer_.write(chunk);
    used_ = 0;
  }

 private:
  SequentialWriter& writer_;
  const BsdiffByteObservers& observers_;
  ByteBuffer buffer_;
  std::size_t used_ = 0;
};

// A block ran out before the bytes the triples take from it: the failure check tells which.
class BlockRanShort : public std::runtime_error {
 public:
  BlockRanShort() : std::runtime_error("bsdiff: a block ended before the triples' bytes") {}
};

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

namespace {

constexpr std::size_t DIFF = 0;
constexpr std::size_t EXTRA = 1;

// A name beside `path` for the new file while it is written, unique within the process.
std::filesystem::path partial_path(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path partial = path;
  partial += ".partial-" + std::to_string(counter.fetch_add(1));
  return partial;
}

// Reads the old file front to back for its observer, giving up once `stop` is set.
void observe_old_file(const PositionalFile& file, const std::filesystem::path& path,
                      const BsdiffByteObservers& observers, const std::atomic<bool>& stop) {
  ByteBuffer buffer = allocate_bytes(OLD_CHUNK);
  for (std::uint64_t offset = 0; offset < file.size() && !stop.load();) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(OLD_CHUNK, file.size() - offset));
    if (file.read_at(offset, buffer.get(), want) != want) {
      throw std::filesystem::filesystem_error("cannot read file", path,
                                              std::make_error_code(std::errc::io_error));
    }
    observers.old_bytes({buffer.get(), want});
    offset += want;
  }
}

}  // namespace

std::uint64_t bsdiff_apply_memory_bound() {
  // The window, the control data kept from the survey, the old and new files' buffers and the
  // old file's observer's.
  return Bzip2Window::memory_bound() + KEPT_CONTROL_LIMIT + CONTROL_CHUNK + 2 * OUTPUT_CHUNK +
         OLD_CHUNK;
}

void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path, const BsdiffByteObservers& observers) {
  // Its three streams are each read front to back.
  const MappedFile patch_file(patch_path, MappedReading::in_order);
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
  const auto sources = [&] {
    return std::vector<Bzip2Source>{{blocks.diff, "diff"}, {blocks.extra, "extra"}};
  };

  // The other cores decode the first diff and extra blocks while this one surveys the control
  // block; the window bounds what they decode ahead, so a hostile patch's early decoding stays
  // cheap.
  auto window = std::make_unique<Bzip2Window>(sources(), true);

  ControlDecoder survey_control(blocks.control, true);
  const WalkResult survey = walk_triples(
      new_size, UNLIMITED, UNLIMITED,
      [&](std::uint8_t* triple) { return survey_control.next(triple); }, [](const TripleStep&) {});
  if (!survey_control.check_rest()) {
    throw UpdateApplyError(BSDIFF_CONTROL_ERROR);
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

  // Raises the error that the plain algorithm raises first (see above); `original` is what made
  // the streaming fail, raised when nothing earlier explains it.
  const auto fail = [&](std::exception_ptr old_error, std::exception_ptr original) {
    window.reset();
    const Bzip2Job jobs[] = {{blocks.diff, "diff", survey.diff_used, false},
                             {blocks.extra, "extra", survey.extra_used, false}};
    const std::vector<Bzip2Output> decoded = decode_bzip2_jobs(jobs);
    const std::uint64_t diff_size = decoded[DIFF].size;
    const std::uint64_t extra_size = decoded[EXTRA].size;
    if (old_error) {
      std::rethrow_exception(old_error);
    }
    if (survey.fault != TripleFault::none || diff_size < survey.diff_used ||
        extra_size < survey.extra_used) {
      // The survey ran out of triples, and the blocks hold every byte the triples before that
      // use: a walk limited by the blocks stops at the same place, so the control block (which
      // may be huge) need not be walked again.
      if (survey.fault == TripleFault::control && diff_size >= survey.diff_used &&
          extra_size >= survey.extra_used) {
        throw UpdateApplyError(message_of(survey.fault));
      }
      const WalkResult check = replay(diff_size, extra_size, [](const TripleStep&) {});
      throw UpdateApplyError(check.fault != TripleFault::none ? message_of(check.fault)
                                                              : message_of(survey.fault));
    }
    if (original) {
      std::rethrow_exception(original);
    }
    throw std::logic_error("bsdiff: a failure without a cause");
  };

  std::optional<PositionalFile> old_file;
  std::exception_ptr old_error;
  try {
    old_file.emplace(old_path);
  } catch (const std::exception&) {
    old_error = std::current_exception();
  }
  if (survey.fault != TripleFault::none || old_error) {
    fail(old_error, nullptr);
  }

  const std::filesystem::path partial = partial_path(new_path);
  for (bool located = true;; located = false) {
    try {
      const std::filesystem::path parent = new_path.parent_path();
      if (!parent.empty()) {
        std::filesystem::create_directories(parent);
      }
      std::atomic<bool> stop_old{false};
      std::optional<SideWork> old_observer;
      if (observers.old_bytes) {
        old_observer.emplace([&] { observe_old_file(*old_file, old_path, observers, stop_old); });
      }
      try {
        SequentialWriter writer(partial);
        NewBytes out(writer, observers);
        OldBytes old(*old_file, old_path);
        replay(UNLIMITED, UNLIMITED, [&](const TripleStep& step) {
          OldPosition old_pos = step.old_pos;
          for (auto left = static_cast<std::uint64_t>(step.add_len); left > 0;) {
            const std::span<const std::uint8_t> run =
                window->next(DIFF, std::min<std::uint64_t>(left, out.room()));
            if (run.empty()) {
              throw BlockRanShort();
            }
            add_step(out.target(), run.data(), run.size(), old, old_pos);
            out.advance(run.size());
            old_pos.advance(static_cast<std::int64_t>(run.size()));
            left -= run.size();
          }
          for (auto left = static_cast<std::uint64_t>(step.copy_len); left > 0;) {
            const std::span<const std::uint8_t> run =
                window->next(EXTRA, std::min<std::uint64_t>(left, out.room()));
            if (run.empty()) {
              throw BlockRanShort();
            }
            std::memcpy(out.target(), run.data(), run.size());
            out.advance(run.size());
            left -= run.size();
          }
        });
        window->finish(DIFF);
        window->finish(EXTRA);
        out.flush();
        writer.close();
      } catch (...) {
        stop_old.store(true);
        throw;
      }
      if (old_observer) {
        old_observer->finish();
      }
      window.reset();
      rename_over(partial, new_path);
      return;
    } catch (const Bzip2BlockNotAlone&) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      if (!located) {
        throw std::logic_error("bsdiff: a block not located failed as located");
      }
      // Everything seen so far is void: the data is decoded again front to back, where a
      // corrupt block fails with libbz2's own error.
      if (observers.restart) {
        observers.restart();
      }
      window = std::make_unique<Bzip2Window>(sources(), false);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      fail(nullptr, std::current_exception());
    }
  }
}

}  // namespace updater
