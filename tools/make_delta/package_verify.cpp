/*
 * Rehearses an update on a throwaway copy of the old release and throws unless the result holds
 * the same files as the new release. The copy lives in a scratch folder whose destructor removes
 * it on success and on every exception. The updated copy is walked with the caller's excludes and
 * then compared with the new tree file by file.
 */
#include "package_verify.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/remove_tree.h"
#include "base/text.h"
#include "file_io.h"
#include "files/tree_difference.h"
#include "release_entries.h"
#include "transaction/transaction.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// A new folder in the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = base / ("make-delta-verify-" + std::to_string(random()));
      // create_directory returns false when the folder already exists, so a name in use leads to
      // another attempt and is never shared; other errors throw at once.
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw fs::filesystem_error("cannot create a scratch folder", base,
                               std::make_error_code(std::errc::file_exists));
  }
  ~ScratchFolder() { remove_tree_ignoring_errors(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

[[noreturn]] void _mismatch(const std::string& detail) {
  throw std::runtime_error(
      "verification failed: after the package was applied to a copy of the "
      "old release, " +
      detail);
}

}  // namespace

void verify_package(const fs::path& package, const fs::path& old_dir, const ReleaseTree& new_tree,
                    std::int64_t base_version_code, const ExcludeList& excludes) {
  ScratchFolder scratch;
  const fs::path install = scratch.path() / "install";
  copy_release(old_dir, install);
  // Only the updater's failures get this prefix; an error while copying the old release passes
  // through as it is.
  try {
    apply_update(package, install, base_version_code);
  } catch (const std::exception& error) {
    throw std::runtime_error(
        std::string("verification failed: the updater could not apply the package to a copy of "
                    "the old release: ") +
        error.what());
  }
  // The copy still holds old files that the excludes leave out; walking it with the same excludes
  // keeps them from being reported as added.
  const ReleaseTree result = walk_release_tree(install, excludes);
  // The new release is the expected side, so "missing" means the update did not produce a file and
  // "added" means it left one behind.
  const std::vector<TreeChange> changes = tree_difference(
      new_tree.files, result.files, [](const ReleaseFile& want, const ReleaseFile& got) {
        return files_equal(got.path, want.path);
      });
  if (changes.empty()) {
    return;
  }
  const TreeChange& first = changes.front();
  // No case needs a break, since _mismatch always throws.
  switch (first.kind) {
    case TreeChange::Kind::missing:
      _mismatch(first.name + " is missing");
    case TreeChange::Kind::changed:
      _mismatch(first.name + " differs from the new release");
    case TreeChange::Kind::added:
      _mismatch(first.name + " is still there but is not part of the new release");
  }
}

}  // namespace updater::make_delta
