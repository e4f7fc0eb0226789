// libbz2 working memory that a decoding thread keeps from one bzip2 block to the next.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <new>
#include <vector>

#include "patch/byte_buffer.h"

namespace updater {

class BzipStreamGuard {
 public:
  explicit BzipStreamGuard(bz_stream& stream) : stream_(stream) {}
  ~BzipStreamGuard() { BZ2_bzDecompressEnd(&stream_); }
  BzipStreamGuard(const BzipStreamGuard&) = delete;
  BzipStreamGuard& operator=(const BzipStreamGuard&) = delete;

 private:
  bz_stream& stream_;
};

// libbz2's working memory for one worker, kept from block to block: the decoder's largest table
// (3.6 MB for 900 kB blocks) is then allocated and faulted in once per worker instead of once
// per block, and as a ByteBuffer it sits on huge pages where the system offers them, which
// spares the table's random accesses most address-translation misses.
class Bzip2Memory {
 public:
  Bzip2Memory() = default;
  Bzip2Memory(const Bzip2Memory&) = delete;
  Bzip2Memory& operator=(const Bzip2Memory&) = delete;

  void attach(bz_stream& stream) {
    stream.bzalloc = &Bzip2Memory::allocate;
    stream.bzfree = &Bzip2Memory::release;
    stream.opaque = this;
  }

  // The bytes kept, in use or not.
  std::size_t held() const {
    std::size_t bytes = 0;
    for (const Slot& slot : slots_) {
      bytes += slot.size;
    }
    return bytes;
  }

 private:
  struct Slot {
    ByteBuffer buffer;
    std::size_t size;
    bool in_use;
  };

  static void* allocate(void* opaque, int items, int size) {
    auto* self = static_cast<Bzip2Memory*>(opaque);
    const std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    // The smallest free slot that is large enough: streams of smaller blocks reuse the tables of
    // larger ones.
    Slot* fitting = nullptr;
    for (Slot& slot : self->slots_) {
      if (!slot.in_use && slot.size >= bytes && (fitting == nullptr || slot.size < fitting->size)) {
        fitting = &slot;
      }
    }
    if (fitting != nullptr) {
      fitting->in_use = true;
      return fitting->buffer.get();
    }
    // None is: what is free goes first, so that streams whose block sizes grow one after another
    // never keep a table of each size.
    std::erase_if(self->slots_, [](const Slot& slot) { return !slot.in_use; });
    ByteBuffer buffer = try_allocate_bytes(bytes);
    if (!buffer) {
      return nullptr;  // libbz2 reports BZ_MEM_ERROR
    }
    void* data = buffer.get();
    try {
      self->slots_.push_back(Slot{std::move(buffer), bytes, true});
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return data;
  }

  static void release(void* opaque, void* data) {
    auto* self = static_cast<Bzip2Memory*>(opaque);
    for (Slot& slot : self->slots_) {
      if (slot.buffer.get() == data) {
        slot.in_use = false;
        return;
      }
    }
  }

  std::vector<Slot> slots_;
};

}  // namespace updater
