#include "patch/byte_buffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "patch/page_memory.h"

namespace updater {

namespace {

// Mapped buffers of up to this size are kept for reuse when freed, up to CACHE_LIMIT bytes in
// all. Staging applies many patches one after another, each of them with the same few sizes of
// working buffers (the decoder's tables, its pieces of decoded data, scratch space); reusing
// their pages spares the system's zeroing of fresh pages, which costs more than the decoding
// of a small patch. Larger buffers (whole files) are rarely of the same size twice, and where one
// is used the peak of memory is near: while any of them lives nothing is kept, so that the kept
// buffers never add to that peak.
constexpr std::size_t CACHEABLE_SIZE = std::size_t{8} << 20;
constexpr std::size_t CACHE_LIMIT = std::size_t{32} << 20;

class MappingCache {
 public:
  ~MappingCache() {
    const std::lock_guard lock(mutex_);
    release_all();
    closed_ = true;
  }

  // Maps at least `size` bytes, from a kept mapping of at most a quarter more when there is one;
  // sets `size` to the length mapped. Nothing when the system refuses.
  std::uint8_t* map(std::size_t& size) noexcept {
    const std::lock_guard lock(mutex_);
    if (size > CACHEABLE_SIZE) {
      release_all();
      std::uint8_t* data = detail::map_bytes(size);
      large_alive_ += data != nullptr ? 1 : 0;
      return data;
    }
    Slot* best = nullptr;
    for (Slot& slot : slots_) {
      if (slot.data != nullptr && slot.size >= size && slot.size - size <= size / 4 &&
          (best == nullptr || slot.size < best->size)) {
        best = &slot;
      }
    }
    if (best == nullptr) {
      return detail::map_bytes(size);
    }
    size = best->size;
    held_ -= size;
    return std::exchange(best->data, nullptr);
  }

  // Keeps the mapping when that is allowed and there is room, otherwise gives it back.
  void unmap(std::uint8_t* data, std::size_t size) noexcept {
    const std::lock_guard lock(mutex_);
    if (size > CACHEABLE_SIZE) {
      --large_alive_;
    } else if (!closed_ && large_alive_ == 0 && held_ + size <= CACHE_LIMIT) {
      for (Slot& slot : slots_) {
        if (slot.data == nullptr) {
          slot = Slot{data, size};
          held_ += size;
          return;
        }
      }
    }
    detail::unmap_bytes(data, size);
  }

 private:
  struct Slot {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };

  void release_all() noexcept {
    for (Slot& slot : slots_) {
      if (slot.data != nullptr) {
        detail::unmap_bytes(slot.data, slot.size);
        slot = Slot{};
      }
    }
    held_ = 0;
  }

  std::mutex mutex_;
  std::array<Slot, 32> slots_{};
  std::size_t held_ = 0;
  std::size_t large_alive_ = 0;  // mapped buffers larger than CACHEABLE_SIZE not yet freed
  bool closed_ = false;          // buffers freed during the program's exit go straight back
};

MappingCache mapping_cache;

}  // namespace

void ByteBufferDeleter::operator()(std::uint8_t* data) const noexcept {
  if (mapped_size > 0) {
    mapping_cache.unmap(data, mapped_size);
  } else {
    delete[] data;
  }
}

ByteBuffer try_allocate_bytes(std::size_t size) noexcept {
  if (size >= LARGE_BUFFER) {
    std::size_t mapped = size;
    std::uint8_t* data = mapping_cache.map(mapped);
    return ByteBuffer(data, ByteBufferDeleter{data != nullptr ? mapped : 0});
  }
  return ByteBuffer(new (std::nothrow) std::uint8_t[std::max<std::size_t>(size, 1)],
                    ByteBufferDeleter{0});
}

ByteBuffer allocate_bytes(std::size_t size) {
  ByteBuffer buffer = try_allocate_bytes(size);
  if (!buffer) {
    throw std::bad_alloc();
  }
  return buffer;
}

}  // namespace updater
