// Byte buffers for the patch applier: large ones come straight from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace updater {

// Frees a ByteBuffer the way it was allocated (mapped_size 0: operator new[]).
struct ByteBufferDeleter {
  std::size_t mapped_size = 0;
  void operator()(std::uint8_t* data) const noexcept;
};

// An uninitialised byte buffer. Buffers of LARGE_BUFFER bytes or more are mapped from the system
// directly: aligned to 2 MiB and (on Linux) marked for transparent huge pages, which cuts the
// page faults and address-translation misses of filling tens of megabytes, and given back to the
// system when they are freed (a heap may keep freed memory resident), except for a few buffers of
// up to 8 MiB, 32 MiB in all, kept for reuse by the next buffers of about their size.
using ByteBuffer = std::unique_ptr<std::uint8_t[], ByteBufferDeleter>;

inline constexpr std::size_t LARGE_BUFFER = std::size_t{1} << 20;

// A buffer of `size` bytes (at least one byte is allocated), or nullptr when the system refuses.
ByteBuffer try_allocate_bytes(std::size_t size) noexcept;

// As try_allocate_bytes, but throws std::bad_alloc when the system refuses.
ByteBuffer allocate_bytes(std::size_t size);

}  // namespace updater
