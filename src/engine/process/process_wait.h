// The pieces of the wait for the main application's process, so that each can be replaced alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/update_error.h"

namespace updater::detail {

// The process-information facility: true while a process with the id runs, false when none does
// (one that has exited but was not yet reaped counts as none). Raises when it cannot answer.
using ProcessQuery = std::function<bool(std::int64_t pid)>;

// The operating system's direct existence probe, which sends the process nothing: 0 when a
// process with the id exists, otherwise the operating-system error code (errno, or the Windows
// error code). Raises only for errors that are not the operating system's.
using ExistenceProbe = std::function<int(std::int64_t pid)>;

struct ProcessWaitFacilities {
  ProcessQuery query;           // empty when the facility is not available
  ExistenceProbe probe;         // asked when `query` is empty or fails
  std::function<void()> pause;  // the pause between two passes
};

// The facilities of this system: /proc and kill(pid, 0), or OpenProcess on Windows, and a
// pause of 0.25 s.
ProcessWaitFacilities system_process_facilities();

// This system's halves of the facilities (process_query_posix.cpp, process_query_win.cpp): the
// query is empty where the system has no such facility.
ProcessQuery system_process_query();
ExistenceProbe system_existence_probe();

// Whether the probe's operating-system error means that the process exists but may not be
// asked about (it belongs to another user).
bool is_permission_refusal(int os_error);

// wait_for_parent on the given facilities.
void wait_for_parent_using(std::int64_t pid, std::int64_t timeout, const ProgressCallback& progress,
                           const ProcessWaitFacilities& facilities);

// The state letter of a /proc/PID/stat line ('R', 'S', 'Z', ...). The command name in
// parentheses may itself hold blanks and parentheses, so the state is the field after the last
// ')'. Raises std::runtime_error for a line without one.
char process_state_from_stat(std::string_view stat_line);

}  // namespace updater::detail
