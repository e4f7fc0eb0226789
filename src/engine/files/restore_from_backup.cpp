#include <string>
#include <system_error>

#include "base/link_check.h"
#include "base/random_name.h"
#include "base/remove_file.h"
#include "base/scratch_names.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int NAME_ATTEMPTS = 100;

// Removes a new name that did not reach its target, so that no stray file stays in the install
// directory.
void discard(const fs::path& fresh) noexcept {
  remove_file(fresh);
}

[[noreturn]] void throw_restore_error(const fs::path& backup, const fs::path& target,
                                      const std::error_code& error) {
  throw fs::filesystem_error("cannot restore file from its backup", backup, target, error);
}

// Makes `fresh` hold what `backup` holds. False when something already has that name.
bool make_restored_copy(const fs::path& backup, const fs::path& fresh) {
  // A further name of the backup is the file as it was installed: its owner, its extended
  // attributes, its other hard links and, for a symbolic link, the link itself.
  std::error_code error = detail::create_hard_link(backup, fresh);
  if (!error) {
    return true;
  }
  if (detail::is_name_taken(error)) {
    return false;
  }
  if (!detail::is_link_refused(error)) {
    throw_restore_error(backup, fresh, error);
  }
  if (is_link(backup)) {
    error = detail::copy_symbolic_link(backup, fresh);
    if (detail::is_name_taken(error)) {
      return false;
    }
    if (error) {
      throw_restore_error(backup, fresh, error);
    }
    return true;
  }
  return detail::copy_to_new_file(backup, fresh);
}

}  // namespace

void restore_from_backup(const fs::path& backup, const fs::path& target) {
  const fs::path folder = target.parent_path();
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const fs::path fresh = folder / random_name(RESTORE_PREFIX);
    try {
      if (!make_restored_copy(backup, fresh)) {
        continue;
      }
    } catch (...) {
      discard(fresh);
      throw;
    }
    // A scanner that holds the target for a moment must not keep the new content in its place:
    // the rollback waits for it as long as the update did.
    std::error_code error;
    try {
      replace_with_retry(fresh, target);
    } catch (const fs::filesystem_error& failure) {
      error = failure.code();
    }
    // A target that is still the backup's file (its replacement never happened) takes the rename
    // of another name of itself as nothing to do, and the new name stays: it goes here, as it
    // does after a failed rename.
    discard(fresh);
    if (error) {
      throw_restore_error(backup, target, error);
    }
    return;
  }
  throw fs::filesystem_error("cannot find a free name to restore file", backup, target,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace updater
