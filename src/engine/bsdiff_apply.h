// Applying BSDIFF40 patches.
#pragma once

#include <cstdint>
#include <filesystem>

namespace updater {

// Decodes one 8-byte sign-and-magnitude integer of the BSDIFF40 format.
std::int64_t _offtin(const std::uint8_t* buffer);

// Builds `new_path` from `old_path` and the BSDIFF40 patch `patch_path`. Writes the new file once,
// at the end, and only when the whole patch applied. Raises UpdateApplyError for a malformed
// patch, or a platform error for file-system, bzip2 or allocation failures.
void apply_bsdiff(const std::filesystem::path& old_path, const std::filesystem::path& patch_path,
                  const std::filesystem::path& new_path);

}  // namespace updater
