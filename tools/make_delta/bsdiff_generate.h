// Making BSDIFF40 patches: suffix-array matching on the old file, three bzip2-compressed blocks;
// past a size threshold, block-index matching on all cores (bsdiff_large.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "bsdiff_large.h"

namespace updater::make_delta {

// Writes `value` as the 8-byte sign-and-magnitude integer of the patch format: magnitude
// little-endian in the low 63 bits, sign in the top bit of byte 7.
void encode_offset(std::int64_t value, std::uint8_t* buffer);

// Told, now and then, an offset in the new data below which the generator reads nothing more.
using ConsumedCallback = std::function<void(std::uint64_t offset)>;

// Inputs larger than this take the large-file path. The whole-file diff holds about five bytes of
// suffix array and inputs per old byte, so this keeps it under a gigabyte; up to here it also
// makes the smaller patches.
inline constexpr std::uint64_t LARGE_FILE_THRESHOLD = std::uint64_t{128} << 20;

// Names the environment variable that replaces LARGE_FILE_THRESHOLD (a number of bytes; 0 sends
// every non-empty input down the large-file path), for measuring the two paths on the same files.
inline constexpr const char* LARGE_FILE_THRESHOLD_VARIABLE = "MAKE_DELTA_LARGE_FILE_THRESHOLD";

struct DiffOptions {
  // When the old or the new input is larger than this, the large-file path makes the patch.
  // Unset: the environment's value, or LARGE_FILE_THRESHOLD.
  std::optional<std::uint64_t> large_threshold;
  LargeDiffSettings large;
  // Told how far the large-file path has come.
  DiffProgressCallback progress;
};

// The threshold in force for `options`. Raises std::invalid_argument when the environment's value
// is not a number.
std::uint64_t large_file_threshold(const DiffOptions& options);

// The BSDIFF40 patch that turns `old_data` into `new_data`: header, control block, diff block and
// extra block, each block one bzip2 stream. Either input may be empty. Past the threshold of
// `options`, the large-file path makes it.
std::string make_bsdiff_patch(std::span<const std::uint8_t> old_data,
                              std::span<const std::uint8_t> new_data,
                              const DiffOptions& options = {});

// The same by the whole-file diff whatever the sizes, telling `consumed` how far it has come.
std::string make_bsdiff_patch(std::span<const std::uint8_t> old_data,
                              std::span<const std::uint8_t> new_data,
                              const ConsumedCallback& consumed);

// The same for two files, writing the patch to `patch_path`. The inputs are mapped rather than
// copied, and the new file's pages are let go once the matching has passed them.
void make_bsdiff_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                      const std::filesystem::path& patch_path, const DiffOptions& options = {});

}  // namespace updater::make_delta
