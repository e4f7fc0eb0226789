// The operating system's report of the call that just failed, as an error code.
#pragma once

#include <system_error>

namespace updater {

// errno in the generic category on POSIX systems; GetLastError() in the system category on
// Windows. Read it right after the failed call, before anything else can change it.
std::error_code last_os_error() noexcept;

}  // namespace updater
