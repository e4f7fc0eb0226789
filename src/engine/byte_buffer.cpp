#include "byte_buffer.h"

#include <algorithm>
#include <cstdint>
#include <new>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min and std::max usable
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace updater {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Maps at least `size` bytes; sets `size` to the length mapped.
#ifdef _WIN32

std::uint8_t* map_bytes(std::size_t& size) noexcept {
  return static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap_bytes(std::uint8_t* data, std::size_t) noexcept {
  VirtualFree(data, 0, MEM_RELEASE);
}

#else

std::uint8_t* map_bytes(std::size_t& size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - 2 * HUGE_PAGE - page) {
    return nullptr;
  }
  size = (size + page - 1) / page * page;
  // Map a huge page more than asked, then give back the unaligned head and the tail.
  const std::size_t padded = size + HUGE_PAGE;
  void* mapping = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  auto* base = static_cast<std::uint8_t*>(mapping);
  const std::size_t head =
      (HUGE_PAGE - reinterpret_cast<std::uintptr_t>(base) % HUGE_PAGE) % HUGE_PAGE;
  if (head > 0) {
    munmap(base, head);
  }
  if (padded - head > size) {
    munmap(base + head + size, padded - head - size);
  }
#ifdef MADV_HUGEPAGE
  madvise(base + head, size, MADV_HUGEPAGE);  // only advice: failing changes nothing
#endif
  return base + head;
}

void unmap_bytes(std::uint8_t* data, std::size_t size) noexcept {
  munmap(data, size);
}

#endif

}  // namespace

void ByteBufferDeleter::operator()(std::uint8_t* data) const noexcept {
  if (mapped_size > 0) {
    unmap_bytes(data, mapped_size);
  } else {
    delete[] data;
  }
}

ByteBuffer try_allocate_bytes(std::size_t size) noexcept {
  if (size >= LARGE_BUFFER) {
    std::size_t mapped = size;
    std::uint8_t* data = map_bytes(mapped);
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
