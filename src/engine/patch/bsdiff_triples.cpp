#include "patch/bsdiff_triples.h"

#include "patch/bsdiff_apply.h"

namespace updater {

const char* message_of(TripleFault fault) {
  switch (fault) {
    case TripleFault::control:
      return BSDIFF_CONTROL_ERROR;
    case TripleFault::range:
      return BSDIFF_RANGE_ERROR;
    case TripleFault::diff_short:
      return BSDIFF_DIFF_SHORT_ERROR;
    case TripleFault::extra_short:
      return BSDIFF_EXTRA_SHORT_ERROR;
    case TripleFault::none:
      break;
  }
  return "";
}

TripleFault TripleWalk::advance(const std::uint8_t* bytes, TripleStep& step) {
  if (bytes == nullptr) {
    return TripleFault::control;
  }
  const std::int64_t add_len = _offtin(bytes);
  const std::int64_t copy_len = _offtin(bytes + 8);
  const std::int64_t seek_len = _offtin(bytes + 16);

  // new_pos + add_len + copy_len <= new_size, without ever forming a sum that could overflow.
  const std::uint64_t room = new_size_ - new_pos_;
  if (add_len < 0 || copy_len < 0 || static_cast<std::uint64_t>(add_len) > room ||
      static_cast<std::uint64_t>(copy_len) > room - static_cast<std::uint64_t>(add_len)) {
    return TripleFault::range;
  }
  const auto add = static_cast<std::uint64_t>(add_len);
  const auto copy = static_cast<std::uint64_t>(copy_len);

  // A triple that makes nothing only moves the old position. Patch writers emit long runs of
  // them (Debian's bsdiff writes hundreds while it walks through zero runs), so they are walked
  // like any other until the control block runs out; a control block that decodes to a flood of
  // them costs its decoding time, as it does in bspatch, and memory stays bounded because the
  // control data is streamed.
  if (add > diff_available_ - diff_pos_) {
    return TripleFault::diff_short;
  }
  if (copy > extra_available_ - extra_pos_) {
    return TripleFault::extra_short;
  }
  // The old position is held exactly in 128 bits. It can only leave +-2^125 after some 2^61
  // triples (about 5 * 10^19 bytes of decoded control data); refusing there keeps every sum
  // exact without limiting any patch that could ever be decoded.
  OldPosition next_old_pos = old_pos_;
  next_old_pos.advance(add_len);
  next_old_pos.advance(seek_len);
  if (next_old_pos.far_out()) {
    return TripleFault::range;
  }

  step.add_len = add_len;
  step.copy_len = copy_len;
  step.seek_len = seek_len;
  step.new_pos = new_pos_;
  step.old_pos = old_pos_;

  new_pos_ += add + copy;
  diff_pos_ += add;
  extra_pos_ += copy;
  old_pos_ = next_old_pos;
  return TripleFault::none;
}

}  // namespace updater
