#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "process/process_control.h"
#include "process/process_wait.h"

namespace updater {

namespace {

constexpr auto PASS_PAUSE = std::chrono::milliseconds(250);

double seconds_now() {
  // A monotonic clock, so that setting the system clock neither cuts the wait short nor
  // stretches it without end.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fallback probe's verdict: gone when no such process exists or the probe fails with any
// operating-system error other than a refused permission.
bool probe_says_gone(const detail::ExistenceProbe& probe, std::int64_t pid) {
  const int os_error = probe(pid);
  return os_error != 0 && !detail::is_permission_refusal(os_error);
}

bool process_gone(const detail::ProcessWaitFacilities& facilities, std::int64_t pid) {
  if (facilities.query) {
    try {
      return !facilities.query(pid);
    } catch (const std::exception&) {
      // The facility could not answer this time; the probe answers for this pass.
    }
  }
  return probe_says_gone(facilities.probe, pid);
}

}  // namespace

namespace detail {

char process_state_from_stat(std::string_view stat_line) {
  const std::size_t name_end = stat_line.rfind(')');
  if (name_end != std::string_view::npos) {
    const std::size_t state = stat_line.find_first_not_of(' ', name_end + 1);
    if (state != std::string_view::npos) {
      const char letter = stat_line[state];
      if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) {
        return letter;
      }
    }
  }
  throw std::runtime_error("malformed process status line: " + std::string(stat_line));
}

ProcessWaitFacilities system_process_facilities() {
  ProcessWaitFacilities facilities;
  facilities.query = system_process_query();
  facilities.probe = system_existence_probe();
  facilities.pause = [] { std::this_thread::sleep_for(PASS_PAUSE); };
  return facilities;
}

void wait_for_parent_using(std::int64_t pid, std::int64_t timeout, const ProgressCallback& progress,
                           const ProcessWaitFacilities& facilities) {
  if (pid <= 0) {
    return;
  }
  report_progress(progress, 5, "正在等待主程序安全退出…");
  const double deadline = seconds_now() + static_cast<double>(timeout);
  while (seconds_now() < deadline) {
    if (process_gone(facilities, pid)) {
      return;
    }
    facilities.pause();
  }
  throw UpdateApplyError("等待主程序退出超时。");
}

}  // namespace detail

void wait_for_parent(std::int64_t pid, std::int64_t timeout, const ProgressCallback& progress) {
  detail::wait_for_parent_using(pid, timeout, progress, detail::system_process_facilities());
}

}  // namespace updater
