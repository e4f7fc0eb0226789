#include <chrono>
#include <string>
#include <system_error>

#include "base/link_check.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_backup_error(const fs::path& installed, const fs::path& backup,
                                     const std::error_code& error) {
  throw fs::filesystem_error("cannot back up file", installed, backup, error);
}

// Makes a new name with `make` at `backup`, replacing what is there. What is there must stay whole
// until the new name takes its place: the new name is then made beside it and renamed over it.
template <typename Make>
std::error_code make_replacing(const fs::path& backup, const Make& make) {
  std::error_code error = make(backup);
  if (!detail::is_name_taken(error)) {
    return error;
  }
  const auto seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  fs::path spare;
  for (unsigned attempt = 0; detail::is_name_taken(error); ++attempt) {
    spare = backup;
    spare += ".link-" + std::to_string(seed + attempt);
    error = make(spare);
  }
  if (error) {
    return error;
  }
  error = detail::rename_over(spare, backup);
  // Renaming one name of a file over another name of the same file changes nothing and leaves
  // both; and a failed rename leaves the spare name. Neither may stay.
  std::error_code ignored;
  fs::remove(spare, ignored);
  return error;
}

}  // namespace

bool back_up_file(const fs::path& installed, const fs::path& backup) {
  std::error_code error = make_replacing(
      backup, [&](const fs::path& name) { return detail::create_hard_link(installed, name); });
  if (!error) {
    return false;
  }
  if (!detail::is_link_refused(error)) {
    throw_backup_error(installed, backup, error);
  }
  // A symbolic link is saved as a link with the same target text: a copy of what it leads to
  // would come back as a plain file, and a link that leads nowhere has nothing to copy.
  if (is_link(installed)) {
    error = make_replacing(
        backup, [&](const fs::path& name) { return detail::copy_symbolic_link(installed, name); });
    if (error) {
      throw_backup_error(installed, backup, error);
    }
    return false;
  }
  copy_file_with_metadata(installed, backup);
  return true;
}

}  // namespace updater
