/*
 * Tries a real hard link to the file under a random name beside it, removes it again, and tells a
 * refusal from other failures, which throw.
 */
#include <string>
#include <system_error>

#include "base/random_name.h"
#include "base/scratch_names.h"
#include "files/file_ops.h"
#include "files/file_ops_platform.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int NAME_ATTEMPTS = 100;

}  // namespace

bool takes_hard_links(const fs::path& file) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    // In the file's own folder, since a hard link cannot cross volumes.
    const fs::path probe = file.parent_path() / random_name(LINK_PROBE_PREFIX);
    const std::error_code error = detail::create_hard_link(file, probe);
    if (detail::is_name_taken(error)) {
      continue;
    }
    if (!error) {
      std::error_code ignored;
      // A failed removal leaves the probe behind but does not change the answer.
      fs::remove(probe, ignored);
      return true;
    }
    // On Windows a read-only file also ends here, whatever its volume takes.
    if (detail::is_link_refused(error)) {
      return false;
    }
    throw fs::filesystem_error("cannot make a hard link to test the volume", file, probe, error);
  }
  throw fs::filesystem_error("cannot find a free name to test the volume for hard links", file,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace updater
