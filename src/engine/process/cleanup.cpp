#include <filesystem>
#include <system_error>

#include "base/folder_listing.h"
#include "base/layout.h"
#include "base/own_program.h"
#include "base/path_identity.h"
#include "base/path_resolve.h"
#include "base/remove_file.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "process/process_control.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// `package` is already resolved. Only a package directly in the cache folder is the updater's
// own download; one anywhere else belongs to the user and stays.
void delete_package_in_cache(const fs::path& package, const fs::path& cache_folder) {
  fs::path cache;
  try {
    cache = resolve_path(cache_folder);
  } catch (const fs::filesystem_error&) {
    return;
  }
  if (!same_path(package.parent_path(), cache)) {
    return;
  }
  if (entry_kind(package) != EntryKind::missing) {
    remove_file(package);
  }
}

}  // namespace

void cleanup_successful_update(const fs::path& package, const fs::path& install_dir) {
  const fs::path install = resolve_path(install_dir);
  const fs::path cache_folder = install / path_from_utf8(CACHE_FOLDER);
  const fs::path backup_root = install / path_from_utf8(BACKUP_ROOT);
  const fs::path work_root = install / path_from_utf8(WORK_ROOT);
  const fs::path resolved_package = resolve_path(package);

  delete_package_in_cache(resolved_package, cache_folder);
  remove_tree_ignoring_errors(cache_folder);
  remove_tree_ignoring_errors(backup_root);
  // The backup of this program, when the update replaced it while it ran, is a further name of
  // the running file, which cannot be deleted until the program ends: it joins the copy set aside
  // beside the program, which the next start removes, and the backup folder goes now.
  if (entry_kind(backup_root) == EntryKind::folder) {
    set_aside_own_program_names(backup_root);
    remove_tree_ignoring_errors(backup_root);
  }
  remove_tree_ignoring_errors(work_root);
}

}  // namespace updater
