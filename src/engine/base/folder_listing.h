// Looking at what lies at a path and listing a folder without following links, for the
// clean-ups, whatever the length of the path.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace updater {

// What a path names, the path itself and never what a link at it leads to. `link` is a link of
// any kind (on Windows every reparse point: junctions and mount points included, which the
// standard library there reports as ordinary folders). `missing` also when it cannot be examined.
enum class EntryKind { missing, file, folder, link };

EntryKind entry_kind(const std::filesystem::path& path) noexcept;

struct FolderEntry {
  std::filesystem::path path;  // the folder joined with the entry's name
  EntryKind kind;
};

// The entries of `folder`, without "." and "..". On Windows listed with the system's own calls,
// which take a path of any length (the C++ runtime there cannot list a folder whose path is
// longer than about 260 characters). Sets `error` when the folder cannot be listed, keeping what
// was listed before.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder, std::error_code& error);

}  // namespace updater
