/*
 * Allocates byte buffers from two sources: requests of LARGE_BUFFER bytes or more are mapped,
 * smaller ones come from the heap. The deleter's mapped_size records which release call fits, 0
 * meaning the heap.
 */
#include "byte_buffer.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "page_memory.h"

namespace updater {

void ByteBufferDeleter::operator()(std::uint8_t* data) const noexcept {
  if (mapped_size > 0) {
    detail::unmap_bytes(data, mapped_size);
  } else {
    delete[] data;
  }
}

ByteBuffer try_allocate_bytes(std::size_t size) noexcept {
  if (size >= LARGE_BUFFER) {
    std::size_t mapped = size;
    std::uint8_t* data = detail::map_bytes(mapped);
    return ByteBuffer(data, ByteBufferDeleter{data != nullptr ? mapped : 0});
  }
  // The bytes are left uninitialised, and a request for 0 bytes still allocates 1.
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
