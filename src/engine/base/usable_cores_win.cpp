/*
 * Counts the set bits of the process's affinity mask, with the standard library's figure as the
 * fallback.
 */
#include <algorithm>
#include <bit>
#include <thread>

#include "base/usable_cores.h"
#include "base/windows_api.h"

namespace updater {

unsigned usable_cores() noexcept {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
  }
  // hardware_concurrency may return 0 for "unknown", hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace updater
