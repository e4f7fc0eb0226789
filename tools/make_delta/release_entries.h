// What a release folder holds, as the system shows it: one half per platform
// (release_entries_posix.cpp, release_entries_win.cpp). On Windows the folders are listed and
// copied with the system's own calls on the extended-length form of their paths, since the C++
// runtime there lists no folder deeper than about 260 characters, and reports links and junctions
// as the files and folders they lead to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater::make_delta {

// `link`: a symbolic link, and on Windows every reparse point that stands for another name
// (symbolic links, junctions, mount points); a file or folder that merely keeps its content
// behind a reparse point (compressed, deduplicated, held in the cloud) is a file or folder.
// `other`: neither a regular file, a folder nor a link (a device, a pipe, a socket).
enum class ReleaseEntryKind { file, folder, link, other };

struct ReleaseEntry {
  std::filesystem::path path;  // the folder joined with the entry's name
  ReleaseEntryKind kind = ReleaseEntryKind::other;
  std::uint64_t size = 0;  // for a file
};

// Whether `path` is a folder (following a link at `path` itself).
bool is_release_folder(const std::filesystem::path& path);

// The entries of `folder`, without "." and "..", without following links. Raises
// std::filesystem::filesystem_error naming the folder when it cannot be listed.
std::vector<ReleaseEntry> list_release_folder(const std::filesystem::path& folder);

// The text of the link at `link`: what it leads to, as the link itself spells it (a junction
// and a symbolic link to the same place differ). Nothing when it cannot be read.
std::optional<std::string> link_text(const std::filesystem::path& link);

// Copies the release folder `from` to the new folder `to` with everything in it, links as links
// (POSIX); on Windows, where a symbolic link cannot be made without a privilege, links are left
// out of the copy.
void copy_release(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace updater::make_delta
