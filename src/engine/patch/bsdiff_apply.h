// Applying BSDIFF40 patches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace updater {

// Decodes one 8-byte sign-and-magnitude integer of the BSDIFF40 format.
std::int64_t _offtin(const std::uint8_t* buffer);

// Work on the bytes that the applier reads and writes anyway (hashing them, say), so that nobody
// reads either file again.
struct BsdiffByteObservers {
  // Called with the old file's bytes in order, piece by piece, on a thread of its own while the
  // patch applies.
  std::function<void(std::span<const std::uint8_t>)> old_bytes;
  // Called with the new file's bytes in order, piece by piece, as they are written.
  std::function<void(std::span<const std::uint8_t>)> new_bytes;
  // Called when the applier starts again from the beginning (a bzip2 block that decodes only
  // with the data before it): the pieces given to both observers so far are void.
  std::function<void()> restart;
};

// The most memory the applier holds while it applies a patch, whatever the files' sizes.
std::uint64_t bsdiff_apply_memory_bound();

// Builds `new_path` from `old_path` and the BSDIFF40 patch `patch_path`, streaming: neither file
// is held whole. The new file is written beside `new_path` and takes its place only when the
// whole patch applied; on any failure it is removed and a file already at `new_path` stays as it
// was. Raises UpdateApplyError for a malformed patch, or a platform error for file-system, bzip2
// or allocation failures. The old file's observer is skipped when the patch is known to fail
// before anything is written; the new file's may have seen a prefix of a file that then failed
// (the caller drops what it learnt when this raises). What an observer throws is raised after
// the applier's own errors (the blocks' and the old file's read errors, the triples' faults).
void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path, const BsdiffByteObservers& observers = {});

}  // namespace updater
