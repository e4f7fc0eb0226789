// Proving a freshly built package with the updater's own transaction.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tree_walk.h"

namespace updater::make_delta {

// Copies `old_dir` to a scratch folder, applies `package` to it with `apply_update` (current code
// `base_version_code`) and compares the outcome with `new_tree` byte for byte, passing over what
// `excludes` leaves out and what the updater refuses (its own folders among them). Raises
// std::runtime_error naming the first difference, or carrying the updater's own refusal.
void verify_package(const std::filesystem::path& package, const std::filesystem::path& old_dir,
                    const ReleaseTree& new_tree, std::int64_t base_version_code,
                    const ExcludeList& excludes);

}  // namespace updater::make_delta
