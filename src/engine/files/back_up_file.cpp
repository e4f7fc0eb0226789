#include <chrono>
#include <string>
#include <system_error>

#include "files/file_ops.h"
#include "files/file_ops_platform.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_backup_error(const fs::path& installed, const fs::path& backup,
                                     const std::error_code& error) {
  throw fs::filesystem_error("cannot back up file", installed, backup, error);
}

// A free name beside `backup` for the link that is then renamed over it. An earlier run that
// started in the same second uses the same backup folder, and its backup must stay whole until
// the new one takes its place.
fs::path link_beside(const fs::path& installed, const fs::path& backup, std::error_code& error) {
  const auto seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned attempt = 0;; ++attempt) {
    fs::path candidate = backup;
    candidate += ".link-" + std::to_string(seed + attempt);
    error = detail::create_hard_link(installed, candidate);
    if (!detail::is_name_taken(error)) {
      return candidate;
    }
  }
}

}  // namespace

void back_up_file(const fs::path& installed, const fs::path& backup) {
  std::error_code error = detail::create_hard_link(installed, backup);
  if (!error) {
    return;
  }
  if (detail::is_name_taken(error)) {
    const fs::path link = link_beside(installed, backup, error);
    if (!error) {
      error = detail::rename_over(link, backup);
      // Renaming one name of a file over another name of the same file changes nothing and
      // leaves both; and a failed rename leaves the spare link. Neither may stay.
      std::error_code ignored;
      fs::remove(link, ignored);
      if (error) {
        throw_backup_error(installed, backup, error);
      }
      return;
    }
  }
  if (!detail::is_link_refused(error)) {
    throw_backup_error(installed, backup, error);
  }
  copy_file_with_metadata(installed, backup);
}

}  // namespace updater
