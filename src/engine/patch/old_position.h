// The position in the old file while a patch is applied, which may run far outside the file.
#pragma once

#include <cstdint>
#include <optional>

namespace updater {

// A signed 128-bit whole number in two 64-bit words (portable where no 128-bit type exists).
// Each triple moves the old position by a sum of two 64-bit lengths, so 128 bits hold every
// position exactly as long as it stays within +-2^125, which `far_out` reports.
class OldPosition {
 public:
  // Adds `step` exactly.
  void advance(std::int64_t step) {
    const std::uint64_t before = low_;
    low_ += static_cast<std::uint64_t>(step);
    const std::int64_t carry = low_ < before ? 1 : 0;
    high_ += (step < 0 ? -1 : 0) + carry;
  }

  // The position, when it lies in the signed 64-bit range.
  std::optional<std::int64_t> value() const {
    const bool top_bit = (low_ >> 63) != 0;
    if ((high_ == 0 && !top_bit) || (high_ == -1 && top_bit)) {
      return static_cast<std::int64_t>(low_);
    }
    return std::nullopt;
  }

  // Whether the position lies beyond +-2^125: reaching that takes some 2^61 triples.
  bool far_out() const {
    return high_ >= (std::int64_t{1} << 61) || high_ < -(std::int64_t{1} << 61);
  }

 private:
  std::int64_t high_ = 0;
  std::uint64_t low_ = 0;
};

}  // namespace updater
