// Telling a link from what it points to, before a clean-up descends into a folder.
#pragma once

#include <filesystem>

namespace updater {

// Whether `path` is itself a link of any kind: a symbolic link, and on Windows every reparse
// point (junctions and mount points included, which the standard library there reports as
// ordinary folders). False when nothing is there or it cannot be examined.
bool is_link(const std::filesystem::path& path) noexcept;

// Whether anything is at `path`: a file, a folder, or a link of any kind, also one that leads
// nowhere (which the runtime on Windows reports as nothing).
bool something_at(const std::filesystem::path& path) noexcept;

}  // namespace updater
