#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "process.h"
#include "process_wait.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min, std::max and numeric_limits<>::max usable
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace updater {

namespace {

constexpr auto PASS_PAUSE = std::chrono::milliseconds(250);

double seconds_now() {
  // A monotonic clock, so that setting the system clock neither cuts the wait short nor
  // stretches it without end.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#ifdef _WIN32

bool fits_process_id(std::int64_t pid) {
  return pid > 0 && pid <= static_cast<std::int64_t>(std::numeric_limits<DWORD>::max());
}

class ProcessHandle {
 public:
  explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
  ~ProcessHandle() {
    if (handle_) {
      CloseHandle(handle_);
    }
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool windows_process_runs(std::int64_t pid) {
  if (!fits_process_id(pid)) {
    return false;
  }
  ProcessHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.get()) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) {
      return false;  // no process has this id
    }
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot open process " + std::to_string(pid));
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot query process " + std::to_string(pid));
  }
  if (exit_code != STILL_ACTIVE) {
    return false;
  }
  // STILL_ACTIVE is also a possible exit code; the process object tells for certain.
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

int windows_probe(std::int64_t pid) {
  if (!fits_process_id(pid)) {
    return ERROR_INVALID_PARAMETER;
  }
  ProcessHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  return process.get() ? 0 : static_cast<int>(GetLastError());
}

// The process exists but belongs to someone the updater may not query.
bool is_permission_denied(int os_error) {
  return os_error == ERROR_ACCESS_DENIED;
}

#else

bool fits_process_id(std::int64_t pid) {
  return pid > 0 && pid <= static_cast<std::int64_t>(std::numeric_limits<pid_t>::max());
}

int kill_probe(std::int64_t pid) {
  // A wider id would be cut down to another process's id, or to a process group.
  if (!fits_process_id(pid)) {
    return ESRCH;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

// The process exists but belongs to another user.
bool is_permission_denied(int os_error) {
  return os_error == EPERM;
}

#ifdef __linux__

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& name) {
    do {
      fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string read_whole(const ReadOnlyFile& file, const std::string& name) {
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got == 0) {
      return content;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool proc_process_runs(std::int64_t pid) {
  if (!fits_process_id(pid)) {
    return false;
  }
  const std::string name = "/proc/" + std::to_string(pid) + "/stat";
  const ReadOnlyFile file(name);
  if (file.fd() < 0) {
    const int error = errno;
    // A missing entry means "no such process" only where /proc is mounted at all.
    if ((error == ENOENT || error == ESRCH) && ::access("/proc/self/stat", F_OK) == 0) {
      return false;
    }
    throw std::system_error(error, std::generic_category(), "cannot open " + name);
  }
  const char state = detail::process_state_from_stat(read_whole(file, name));
  // A zombie has exited and holds nothing any more; it only waits for its parent to reap it.
  return state != 'Z' && state != 'X' && state != 'x';
}

#endif  // __linux__

#endif  // _WIN32

// The fallback probe's verdict: gone when no such process exists or the probe fails with any
// operating-system error other than a refused permission.
bool probe_says_gone(const detail::ExistenceProbe& probe, std::int64_t pid) {
  const int os_error = probe(pid);
  return os_error != 0 && !is_permission_denied(os_error);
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
#ifdef _WIN32
  facilities.query = windows_process_runs;
  facilities.probe = windows_probe;
#else
#ifdef __linux__
  facilities.query = proc_process_runs;
#endif
  facilities.probe = kill_probe;
#endif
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
