// Making what the updater wrote reach the disk, so that a power cut after a rename brings back
// either the old file or the whole new one, never a renamed file whose content was still cached.
#pragma once

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace updater {

// Writes the content and attributes of `file` through to the disk, also when it is marked
// read-only (on Windows the mark is taken off for the flush and put back). Raises a platform
// error.
void flush_file(const std::filesystem::path& file);

// Writes the entries of `folder` through to the disk: the names that renames, links, creations
// and deletions in it made. On Windows, where a folder cannot be opened for this, renames are
// written through one by one instead (MOVEFILE_WRITE_THROUGH) and this does nothing.
void flush_folder(const std::filesystem::path& folder);

// Starts writing `file`'s content to the disk without waiting for it, so that a later flush finds
// little left to write (Linux); elsewhere it does nothing. Never raises: it only saves time.
void begin_write_back(const std::filesystem::path& file) noexcept;

// Renames `source` over `target`, in the same folder, and writes the change of that folder's
// entries through to the disk: on Windows the rename itself is written through
// (MOVEFILE_WRITE_THROUGH), elsewhere the folder is flushed after it. Returns the rename's error;
// once the rename is made it counts as made, and a flush that then fails is not reported.
std::error_code rename_written_through(const std::filesystem::path& source,
                                       const std::filesystem::path& target) noexcept;

// flush_folder for every one of `folders`.
void flush_folders(const std::set<std::filesystem::path>& folders);

// flush_file for every one of `files`, batched where the platform allows: on Linux one flush of
// each volume they lie on (syncfs), cheaper than a flush per file once there are more than a few;
// elsewhere file by file.
void flush_files(const std::vector<std::filesystem::path>& files);

// flush_files for `files` and flush_folders for `folders`, in one step per volume where the
// platform allows: on Linux one flush of each volume they lie on (syncfs) writes the entries of
// every folder there through with the files' content, and is made whenever either holds anything;
// elsewhere file by file, then folder by folder.
void flush_files_and_folders(const std::vector<std::filesystem::path>& files,
                             const std::set<std::filesystem::path>& folders);

}  // namespace updater
