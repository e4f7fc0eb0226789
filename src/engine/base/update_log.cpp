#include "base/update_log.h"

#include <fstream>
#include <string>
#include <system_error>

#include "base/layout.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/random_name.h"
#include "base/scratch_names.h"
#include "base/text.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

fs::path log_path(const fs::path& install_dir) {
  return install_dir / path_from_utf8(UPDATE_LOG);
}

}  // namespace

void start_update_log(const fs::path& install_dir, std::string_view text) noexcept {
  try {
    const fs::path log = log_path(install_dir);
    const fs::path folder = log.parent_path();
    if (!lies_at_or_below(resolve_path(folder), resolve_path(install_dir))) {
      return;
    }
    fs::create_directories(folder);
    const fs::path fresh = folder / random_name(FRESH_LOG_PREFIX);
    std::error_code error;
    {
      std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (out) {
        fs::rename(fresh, log, error);
        if (!error) {
          return;
        }
      }
    }
    fs::remove(fresh, error);
  } catch (...) {
    // No log, and the update goes on.
  }
}

void append_to_update_log(const fs::path& install_dir, std::string_view text) noexcept {
  try {
    const fs::path log = log_path(install_dir);
    std::error_code error;
    // Only the regular file that start_update_log put there: never a link, never a new file.
    if (fs::symlink_status(log, error).type() != fs::file_type::regular) {
      return;
    }
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
    // A line lost from the log, and the update goes on.
  }
}

}  // namespace updater
