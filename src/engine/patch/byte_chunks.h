// Decoded bytes kept as a run of separately allocated pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "patch/byte_buffer.h"

namespace updater {

// One allocation of decoded bytes; only the first `size` bytes are meaningful.
struct BytePiece {
  ByteBuffer data;
  std::size_t size = 0;
};

// A byte sequence that grows piece by piece, so that it never reallocates (and never holds two
// copies of) what it already contains while its final length is still unknown.
class ByteCursor;

class ByteChunks {
 public:
  void append(BytePiece piece) {
    size_ += piece.size;
    pieces_.push_back(std::move(piece));
  }
  void append(ByteChunks&& other) {
    for (BytePiece& piece : other.pieces_) {
      append(std::move(piece));
    }
    other.pieces_.clear();
    other.size_ = 0;
  }
  // Drops every byte from `size` on.
  void truncate(std::uint64_t size);

  std::uint64_t size() const { return size_; }
  const std::vector<BytePiece>& pieces() const { return pieces_; }

 private:
  friend class ByteCursor;

  std::vector<BytePiece> pieces_;
  std::uint64_t size_ = 0;
};

// Reads a ByteChunks front to back in contiguous runs, and frees each piece as soon as it has
// been read past, so that memory held by consumed bytes is given back while the rest is used.
class ByteCursor {
 public:
  explicit ByteCursor(ByteChunks& chunks) : pieces_(chunks.pieces_) {}

  // The next contiguous run of at most `limit` bytes (shorter at the end of a piece; empty only
  // when nothing is left); the cursor moves past it. The run stays valid until the next call.
  std::span<const std::uint8_t> next(std::uint64_t limit);

 private:
  std::vector<BytePiece>& pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace updater
