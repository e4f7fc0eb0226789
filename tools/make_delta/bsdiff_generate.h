// Making BSDIFF40 patches: suffix-array matching on the old file, three bzip2-compressed blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace updater::make_delta {

// Writes `value` as the 8-byte sign-and-magnitude integer of the patch format: magnitude
// little-endian in the low 63 bits, sign in the top bit of byte 7.
void encode_offset(std::int64_t value, std::uint8_t* buffer);

// Told, now and then, an offset in the new data below which the generator reads nothing more.
using ConsumedCallback = std::function<void(std::uint64_t offset)>;

// The BSDIFF40 patch that turns `old_data` into `new_data`: header, control block, diff block and
// extra block, each block one bzip2 stream. Either input may be empty.
std::string make_bsdiff_patch(std::span<const std::uint8_t> old_data,
                              std::span<const std::uint8_t> new_data,
                              const ConsumedCallback& consumed = {});

// The same for two files, writing the patch to `patch_path`. The inputs are mapped rather than
// copied, and the new file's pages are let go once the matching has passed them.
void make_bsdiff_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                      const std::filesystem::path& patch_path);

}  // namespace updater::make_delta
