// One run at a time on an install directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/update_error.h"

namespace updater {

// The message of a run that finds the install directory locked by another.
inline constexpr std::string_view INSTALL_BUSY_MESSAGE =
    "另一个更新程序正在更新此软件，请等待它完成。";

// The refusal of a run that finds the install directory locked by another. Of all the ways a
// run can fail, only this one writes nothing there, not even the failure record: the directory
// belongs to the run that holds the lock.
class InstallBusyError : public UpdateApplyError {
 public:
  InstallBusyError() : UpdateApplyError(std::string(INSTALL_BUSY_MESSAGE)) {}
};

// An exclusive lock on `lock_file` (created when missing), held for as long as the object lives.
// The lock belongs to the open file, not to the process, so it goes with the process however the
// process ends. Raises InstallBusyError at once when another process holds it, a platform error
// when the file cannot be opened or locked for any other reason (a link in its place is not
// followed).
class InstallLock {
 public:
  explicit InstallLock(const std::filesystem::path& lock_file);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  std::intptr_t handle_;  // a descriptor, or a HANDLE
};

}  // namespace updater
