/*
 * Answers whether a process id is in use, in two ways that the waiting loop combines. The query
 * opens the process and checks that it has not ended, raising when it cannot tell; the probe only
 * tries to open it and returns the error code.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/windows_api.h"
#include "process/process_wait.h"

namespace updater::detail {

namespace {

// Keeps the later cast to DWORD lossless: 4294967297 would otherwise become process id 1.
bool fits_process_id(std::int64_t pid) {
  return pid > 0 && pid <= static_cast<std::int64_t>(std::numeric_limits<DWORD>::max());
}

// Owns one handle from OpenProcess, which reports failure as null, so null is the value left
// unclosed. Copying is deleted because two owners would close the same handle twice.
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
  // SYNCHRONIZE is required by the WaitForSingleObject call at the end.
  ProcessHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.get()) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) {
      return false;  // no process has this id
    }
    // A refused permission also lands here; the waiting loop then turns to the probe, which needs
    // fewer rights.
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
  // Success means only that the process object exists, which can outlast the process while another
  // handle to it stays open.
  return process.get() ? 0 : static_cast<int>(GetLastError());
}

}  // namespace

ProcessQuery system_process_query() {
  return windows_process_runs;
}

ExistenceProbe system_existence_probe() {
  return windows_probe;
}

bool is_permission_refusal(int os_error) {
  return os_error == ERROR_ACCESS_DENIED;
}

}  // namespace updater::detail
