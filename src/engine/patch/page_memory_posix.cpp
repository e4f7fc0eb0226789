#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "patch/page_memory.h"

namespace updater::detail {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

}  // namespace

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

}  // namespace updater::detail
