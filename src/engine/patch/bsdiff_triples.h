// The rules for walking the control triples of a BSDIFF40 patch.
#pragma once

#include <cstdint>
#include <limits>

#include "patch/old_position.h"

namespace updater {

inline constexpr const char* BSDIFF_FORMAT_ERROR = "主程序二进制差分格式错误。";
inline constexpr const char* BSDIFF_HEADER_ERROR = "主程序二进制差分头无效。";
inline constexpr const char* BSDIFF_CONTROL_ERROR = "主程序二进制差分控制块损坏。";
inline constexpr const char* BSDIFF_RANGE_ERROR = "主程序二进制差分范围无效。";
inline constexpr const char* BSDIFF_DIFF_SHORT_ERROR = "主程序二进制差分数据块损坏。";
inline constexpr const char* BSDIFF_EXTRA_SHORT_ERROR = "主程序二进制差分附加数据块损坏。";

inline constexpr int TRIPLE_SIZE = 24;

// Why a walk stopped before the output was complete.
enum class TripleFault {
  none,
  control,      // no whole triple left while output is still missing
  range,        // negative lengths, lengths past new_size, or an old position beyond all reach
  diff_short,   // the decoded diff block ends before the add step's bytes
  extra_short,  // the decoded extra block ends before the copy step's bytes
};

const char* message_of(TripleFault fault);

// One triple, with the positions at which it starts.
struct TripleStep {
  std::int64_t add_len = 0;
  std::int64_t copy_len = 0;
  std::int64_t seek_len = 0;
  std::uint64_t new_pos = 0;
  OldPosition old_pos;
};

struct WalkResult {
  TripleFault fault = TripleFault::none;
  std::uint64_t diff_used = 0;   // diff bytes the triples before the fault (or all) consume
  std::uint64_t extra_used = 0;  // extra bytes they consume
};

// The state of one pass over the triples: decides, triple by triple, whether the next may run.
class TripleWalk {
 public:
  TripleWalk(std::int64_t new_size, std::uint64_t diff_available, std::uint64_t extra_available)
      : new_size_(static_cast<std::uint64_t>(new_size)),
        diff_available_(diff_available),
        extra_available_(extra_available) {}

  bool complete() const { return new_pos_ == new_size_; }

  // Checks the triple in `bytes` (nullptr when the control block holds no whole triple more).
  // When it may run, fills `step` and moves past it; otherwise returns the fault and stays.
  TripleFault advance(const std::uint8_t* bytes, TripleStep& step);

  WalkResult result(TripleFault fault) const { return WalkResult{fault, diff_pos_, extra_pos_}; }

 private:
  std::uint64_t new_size_;
  std::uint64_t diff_available_;
  std::uint64_t extra_available_;
  std::uint64_t new_pos_ = 0;
  std::uint64_t diff_pos_ = 0;
  std::uint64_t extra_pos_ = 0;
  OldPosition old_pos_;
};

inline constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

// Walks the triples that `next` delivers (next(buffer) fills 24 bytes, or returns false when
// no whole triple is left) until the output is complete or a fault stops it, calling
// on_step(step) for every triple that may run.
template <class Next, class OnStep>
WalkResult walk_triples(std::int64_t new_size, std::uint64_t diff_available,
                        std::uint64_t extra_available, Next&& next, OnStep&& on_step) {
  TripleWalk walk(new_size, diff_available, extra_available);
  std::uint8_t buffer[TRIPLE_SIZE];
  TripleStep step;
  while (!walk.complete()) {
    const TripleFault fault = walk.advance(next(buffer) ? buffer : nullptr, step);
    if (fault != TripleFault::none) {
      return walk.result(fault);
    }
    on_step(step);
  }
  return walk.result(TripleFault::none);
}

}  // namespace updater
