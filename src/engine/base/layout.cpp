#include "base/layout.h"

#include <fstream>
#include <string>
#include <system_error>

#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/random_name.h"
#include "base/scratch_names.h"
#include "base/text.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int NAME_ATTEMPTS = 100;

// A file of that name beside the record that nothing (not even a link) occupies yet.
fs::path unused_name_in(const fs::path& folder) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    fs::path candidate = folder / random_name(FRESH_RECORD_PREFIX);
    std::error_code error;
    if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
      return candidate;
    }
  }
  throw fs::filesystem_error("cannot find a free name beside the failure record", folder,
                             std::make_error_code(std::errc::file_exists));
}

bool write_whole_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

bool write_failure_record(const fs::path& install_dir, std::string_view message) noexcept {
  try {
    const fs::path record = install_dir / path_from_utf8(FAILURE_RECORD);
    const fs::path folder = record.parent_path();
    // The folder is reached by name; a link on the way that leads out of the install directory
    // would take the record, and the folders made for it, along.
    if (!lies_at_or_below(resolve_path(folder), resolve_path(install_dir))) {
      return false;
    }
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // Written beside the record and renamed over it, so that a link in the record's place is
    // replaced rather than written through.
    const fs::path fresh = unused_name_in(folder);
    std::error_code error;
    if (write_whole_file(fresh, message)) {
      fs::rename(fresh, record, error);
      if (!error) {
        return true;
      }
    }
    fs::remove(fresh, ignored);
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace updater
