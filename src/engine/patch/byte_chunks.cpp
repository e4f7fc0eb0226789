/*
 * Shortens a run of pieces in place, and reads one front to back while freeing what was consumed.
 */
#include "patch/byte_chunks.h"

#include <algorithm>

namespace updater {

void ByteChunks::truncate(std::uint64_t size) {
  if (size >= size_) {
    return;
  }
  std::uint64_t kept = 0;
  std::size_t count = 0;
  while (count < pieces_.size() && kept < size) {
    BytePiece& piece = pieces_[count];
    // Cutting pieces of 10 and 10 to 15 leaves 10 and 5; the last allocation keeps its full
    // length.
    piece.size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size, size - kept));
    kept += piece.size;
    ++count;
  }
  pieces_.resize(count);
  size_ = kept;
}

std::span<const std::uint8_t> ByteCursor::next(std::uint64_t limit) {
  // Freeing waits until the call after a piece's last byte went out, since the caller still uses
  // that run.
  while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size) {
    pieces_[piece_].data.reset();
    ++piece_;
    offset_ = 0;
  }
  if (piece_ == pieces_.size() || limit == 0) {
    return {};
  }
  const BytePiece& piece = pieces_[piece_];
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, piece.size - offset_));
  const std::span<const std::uint8_t> run(piece.data.get() + offset_, length);
  offset_ += length;
  return run;
}

}  // namespace updater
