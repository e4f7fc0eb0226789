// Applying BSDIFF40 patches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace updater {

// Decodes one 8-byte sign-and-magnitude integer of the BSDIFF40 format.
std::int64_t _offtin(const std::uint8_t* buffer);

// Work on the bytes that the applier holds anyway, done on a thread of its own beside the
// applier's work instead of after it (hashing them, say), so that nobody reads either file again.
struct BsdiffByteObservers {
  // Called with the whole old file as read, while the patch's blocks decode.
  std::function<void(std::span<const std::uint8_t>)> old_bytes;
  // Called with the whole new file, while it is written.
  std::function<void(std::span<const std::uint8_t>)> new_bytes;
};

// Builds `new_path` from `old_path` and the BSDIFF40 patch `patch_path`. Writes the new file once,
// at the end, and only when the whole patch applied. Raises UpdateApplyError for a malformed
// patch, or a platform error for file-system, bzip2 or allocation failures. The old file's
// observer is skipped once the patch is known to fail, the new file's is called only for a patch
// that applied; what an observer throws is raised after the applier's own errors of the same step
// (the blocks' and the old file's read errors, the new file's write errors).
void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path, const BsdiffByteObservers& observers = {});

}  // namespace updater
