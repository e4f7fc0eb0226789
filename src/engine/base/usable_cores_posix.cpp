/*
 * Counts the cores in the calling thread's affinity mask, or takes the standard library's figure
 * when that call fails.
 */
#include <sched.h>

#include <algorithm>
#include <thread>

#include "base/usable_cores.h"

namespace updater {

unsigned usable_cores() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace updater
