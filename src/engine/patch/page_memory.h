// Whole pages straight from the operating system, for buffers too large for the heap to serve well:
// page_memory_posix.cpp and page_memory_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace updater::detail {

// Maps at least `size` bytes of zeroed, writable memory; sets `size` to the length mapped.
// Nothing when the system refuses.
std::uint8_t* map_bytes(std::size_t& size) noexcept;

// Gives back what map_bytes mapped, with the length it reported.
void unmap_bytes(std::uint8_t* data, std::size_t size) noexcept;

}  // namespace updater::detail
