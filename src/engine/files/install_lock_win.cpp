#include <string>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/update_error.h"
#include "base/windows_api.h"
#include "files/install_lock.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

InstallLock::InstallLock(const fs::path& lock_file) : handle_(0) {
  // Shared for reading and writing, so that the lock decides, not the sharing mode: a second
  // updater then learns that the directory is busy, not that a file could not be opened. A
  // reparse point in the lock file's place is opened as itself, not followed.
  const HANDLE handle =
      CreateFileW(extended_path(lock_file).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw fs::filesystem_error("cannot open the update lock", lock_file, last_os_error());
  }
  OVERLAPPED at_start{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &at_start)) {
    const std::error_code error = last_os_error();
    CloseHandle(handle);
    if (error.value() == ERROR_LOCK_VIOLATION || error.value() == ERROR_IO_PENDING) {
      throw InstallBusyError();
    }
    throw fs::filesystem_error("cannot lock the update lock", lock_file, error);
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
}

InstallLock::~InstallLock() {
  // Closing the handle releases the lock.
  CloseHandle(native(handle_));
}

}  // namespace updater
