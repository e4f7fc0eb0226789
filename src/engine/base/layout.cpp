#include "base/layout.h"

#include <string>
#include <system_error>

#include "base/durable_files.h"
#include "base/new_file.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/random_name.h"
#include "base/scratch_names.h"
#include "base/text.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int NAME_ATTEMPTS = 100;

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
    // Written to a new file beside the record and renamed over it, so that a link in the
    // record's place is replaced rather than written through. The new file is created
    // exclusively: a link that somebody puts at its name first is never followed either.
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
      const fs::path fresh = folder / random_name(FRESH_RECORD_PREFIX);
      const NewFileOutcome outcome = write_new_file(fresh, message);
      if (outcome == NewFileOutcome::name_taken) {
        continue;
      }
      if (outcome == NewFileOutcome::failed) {
        return false;
      }
      // On disk before it takes the record's name, and that name on disk with it: the record
      // is what support asks for after a failed run, a power cut included.
      if (!rename_written_through(fresh, record)) {
        return true;
      }
      fs::remove(fresh, ignored);
      return false;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace updater
