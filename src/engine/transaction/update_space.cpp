#include "transaction/update_space.h"

#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "base/layout.h"
#include "base/path_resolve.h"
#include "base/text.h"
#include "base/update_error.h"
#include "base/volume_identity.h"
#include "files/file_ops.h"
#include "package/path_rules.h"
#include "package/space_check.h"
#include "patch/bsdiff_apply.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

thread_local const FreeSpaceQuery* free_space_override = nullptr;

// Sizes come from the package, so the sum must not wrap around.
void add_saturating(std::uint64_t& total, std::uint64_t bytes) {
  total = bytes > std::numeric_limits<std::uint64_t>::max() - total
              ? std::numeric_limits<std::uint64_t>::max()
              : total + bytes;
}

// Only what the path rules accept is looked at; a refused value keeps its own message for the
// pass that meets it.
std::optional<fs::path> accepted_under(const fs::path& folder, const nlohmann::json& value) {
  try {
    return safe_relative(value).under(folder);
  } catch (const UpdateApplyError&) {
    return std::nullopt;
  }
}

std::uint64_t regular_file_size(const std::optional<fs::path>& file) {
  std::error_code error;
  if (!file || !fs::is_regular_file(*file, error)) {
    return 0;
  }
  const std::uintmax_t size = fs::file_size(*file, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// The new size a BSDIFF40 header declares; 0 for a header the applier will refuse.
std::uint64_t declared_new_size(const std::optional<fs::path>& patch) {
  if (!patch) {
    return 0;
  }
  std::array<char, 32> header{};
  std::ifstream in(*patch, std::ios::binary);
  if (!in.read(header.data(), header.size()) || std::memcmp(header.data(), "BSDIFF40", 8) != 0) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.data());
  for (const int offset : {8, 16, 24}) {
    if (_offtin(bytes + offset) < 0) {
      return 0;
    }
  }
  return static_cast<std::uint64_t>(_offtin(bytes + 24));
}

// Where the backup folder will be made: the backup root, or the nearest folder above it that
// exists, with its links resolved.
fs::path backup_anchor(const fs::path& install) {
  fs::path folder = resolve_path(install / path_from_utf8(BACKUP_ROOT));
  std::error_code unknown;
  while (!fs::exists(folder, unknown) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  return folder;
}

// What backing up an installed file costs: nothing where the backup is a hard link, its size
// where it is a copy.
class BackupCost {
 public:
  BackupCost(const fs::path& install, const fs::path& work_dir) {
    const std::optional<std::uint64_t> work_volume = volume_identity(work_dir);
    // The probe links the extracted manifest, which every package has, inside the work folder.
    if (work_volume && work_volume == volume_identity(backup_anchor(install)) &&
        takes_hard_links(work_dir / "manifest.json")) {
      link_volume_ = work_volume;
    }
  }

  std::uint64_t of(const std::optional<fs::path>& file) const {
    if (file && link_volume_ && volume_identity(*file) == link_volume_) {
      return 0;
    }
    return regular_file_size(file);
  }

 private:
  std::optional<std::uint64_t> link_volume_;  // the volume on which backups are links
};

std::uint64_t staged_size(const FileEntry& entry, const RelativePath& relative,
                          const fs::path& work_dir) {
  if (entry.mode == "replace") {
    return regular_file_size(entry.payload.is_null()
                                 ? accepted_under(work_dir, "files/" + relative.generic_text())
                                 : accepted_under(work_dir, entry.payload));
  }
  if (entry.mode == "bsdiff") {
    return declared_new_size(accepted_under(work_dir, entry.payload));
  }
  return 0;
}

}  // namespace

std::uint64_t update_space_needed(const Manifest& manifest, const fs::path& install,
                                  const fs::path& work_dir) {
  const BackupCost backup(install, work_dir);
  std::uint64_t total = 0;
  for (const FileEntry& entry : manifest.files) {
    RelativePath relative;
    try {
      relative = safe_relative(entry.path);
    } catch (const UpdateApplyError&) {
      continue;
    }
    add_saturating(total, staged_size(entry, relative, work_dir));
    add_saturating(total, backup.of(relative.under(install)));
  }
  for (const nlohmann::json& value : manifest.deletions) {
    add_saturating(total, backup.of(accepted_under(install, value)));
  }
  return total;
}

std::uint64_t staging_memory_bytes(const FileEntry& entry) {
  return entry.mode == "bsdiff" ? bsdiff_apply_memory_bound() : 0;
}

std::uint64_t staging_memory_limit() {
  return 2 * bsdiff_apply_memory_bound();
}

void require_update_space(const Manifest& manifest, const fs::path& install,
                          const fs::path& work_dir) {
  const std::uint64_t needed = update_space_needed(manifest, install, work_dir);
  require_free_space(install, needed,
                     free_space_override ? *free_space_override : FreeSpaceQuery(available_space));
}

namespace detail {

FreeSpaceOverride::FreeSpaceOverride(FreeSpaceQuery query)
    : query_(std::move(query)), previous_(free_space_override) {
  free_space_override = &query_;
}

FreeSpaceOverride::~FreeSpaceOverride() {
  free_space_override = previous_;
}

}  // namespace detail

}  // namespace updater
