/*
 * Reserves and commits zeroed pages in one step, and later releases them whole.
 */
#include "base/windows_api.h"
#include "patch/page_memory.h"

namespace updater::detail {

std::uint8_t* map_bytes(std::size_t& size) noexcept {
  return static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap_bytes(std::uint8_t* data, std::size_t) noexcept {
  // MEM_RELEASE fails unless the size is 0 and `data` is the base VirtualAlloc returned.
  VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace updater::detail
