#include <string>
#include <system_error>

#include "files/file_ops.h"
#include "files/file_ops_platform.h"
#include "base/random_name.h"
#include "base/remove_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Short, so that it fits beside a target whose own name is already near the length limit.
constexpr const char* RESTORE_PREFIX = ".update_restore_";
constexpr int NAME_ATTEMPTS = 100;

// Removes a copy that did not reach its target, so that no stray file stays in the install
// directory.
void discard(const fs::path& copy) noexcept {
  remove_file(copy);
}

}  // namespace

void restore_from_backup(const fs::path& backup, const fs::path& target) {
  const fs::path folder = target.parent_path();
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const fs::path copy = folder / random_name(RESTORE_PREFIX);
    try {
      if (!detail::copy_to_new_file(backup, copy)) {
        continue;
      }
    } catch (...) {
      discard(copy);
      throw;
    }
    // A scanner that holds the new file for a moment must not keep it in place of the old one:
    // the rollback waits for it as long as the update did.
    try {
      replace_with_retry(copy, target);
    } catch (const fs::filesystem_error& error) {
      discard(copy);
      throw fs::filesystem_error("cannot restore file from its backup", backup, target,
                                 error.code());
    }
    return;
  }
  throw fs::filesystem_error("cannot find a free name to restore file", backup, target,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace updater
