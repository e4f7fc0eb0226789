// Taking the install directory's lock before a run touches anything in it.
#pragma once

#include <filesystem>
#include <memory>

#include "files/install_lock.h"

namespace updater {

// Locks the install directory for one run: creates `assets` when it is missing and locks
// `assets/.update_lock` (InstallLock). Refuses with UpdateApplyError, before creating anything,
// when a link at `assets` leads out of the install directory. The lock file stays when the lock
// is released: removing it would let a third run lock a new file while a second still waits on
// the old one.
std::unique_ptr<InstallLock> lock_install_dir(const std::filesystem::path& install_dir);

}  // namespace updater
