/*
 * Resolves the install directory, checks that the lock file's folder lies inside it, and only then
 * creates that folder and returns the lock to its new owner.
 */
#include "transaction/run_lock.h"

#include <string>

#include "base/layout.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_error.h"

namespace updater {

namespace fs = std::filesystem;

std::unique_ptr<InstallLock> lock_install_dir(const fs::path& install_dir) {
  // Resolved first because the check below compares resolved paths: an install directory reached
  // through a link would otherwise seem not to contain its own lock folder.
  const fs::path install = resolve_path(install_dir);
  const fs::path lock_file = install / path_from_utf8(LOCK_FILE);
  if (!lies_at_or_below(resolve_path(lock_file.parent_path()), install)) {
    throw UpdateApplyError("更新锁文件位于安装目录之外：" +
                           utf8_of(path_from_utf8(LOCK_FILE).make_preferred()));
  }
  fs::create_directories(lock_file.parent_path());
  return std::make_unique<InstallLock>(lock_file);
}

}  // namespace updater
