// Refusing an update whose staging and backup copies would not fit the install directory's volume.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/free_space.h"
#include "package/manifest.h"

namespace updater {

// Bytes that staging and backing up `manifest`'s entries will write, once its package is extracted
// into `work_dir`: for a "replace" entry the size of its extracted payload, for a "bsdiff" entry
// the new size its patch header declares, and the size of every installed regular file that a file
// entry replaces or a delete entry deletes, unless its backup will be a hard link: when a probe
// link in `work_dir` can be made (takes_hard_links) and the file, `work_dir` and the backup root
// (or the folder in which it will be made) lie on one volume. A probe that fails for another
// reason than a volume without links raises a platform error. A value that the path rules refuse, a
// file that is missing and a patch with an invalid header count nothing: the passes report them in
// their turn.
std::uint64_t update_space_needed(const Manifest& manifest, const std::filesystem::path& install,
                                  const std::filesystem::path& work_dir);

// The memory that staging `entry` holds at its peak, for deciding which entries may be staged side
// by side: for a "bsdiff" entry the applier's fixed budget (it streams both files, whatever their
// sizes); 0 for a "replace" entry, whose copy streams too.
std::uint64_t staging_memory_bytes(const FileEntry& entry);

// The memory that the staging jobs running side by side may hold together: two patches at once.
std::uint64_t staging_memory_limit();

// Raises UpdateApplyError "磁盘空间不足，无法安装更新：需要 {n} MB，可用 {m} MB。" unless
// update_space_needed plus FREE_SPACE_MARGIN fits the free space of `install`'s volume.
void require_update_space(const Manifest& manifest, const std::filesystem::path& install,
                          const std::filesystem::path& work_dir);

namespace detail {

// While it lives, require_update_space on the thread that made it asks `query` instead of the
// system, so that a test can show a refusal through apply_update without filling a disk.
class FreeSpaceOverride {
 public:
  explicit FreeSpaceOverride(FreeSpaceQuery query);
  ~FreeSpaceOverride();
  FreeSpaceOverride(const FreeSpaceOverride&) = delete;
  FreeSpaceOverride& operator=(const FreeSpaceOverride&) = delete;

 private:
  FreeSpaceQuery query_;
  const FreeSpaceQuery* previous_;
};

}  // namespace detail

}  // namespace updater
