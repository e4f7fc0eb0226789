// The link text in a Windows reparse point's data (REPARSE_DATA_BUFFER, as FSCTL_GET_REPARSE_POINT
// returns it). Plain byte decoding, the same on every platform, so that it is tested everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace updater::make_delta {

constexpr std::uint32_t REPARSE_TAG_MOUNT_POINT = 0xA0000003;  // junctions and mount points
constexpr std::uint32_t REPARSE_TAG_SYMLINK = 0xA000000C;
// The tag bit of reparse points that stand for another name (Windows' IsReparseTagNameSurrogate).
constexpr std::uint32_t REPARSE_TAG_NAME_SURROGATE = 0x20000000;

// The text of the link that `data` describes: a symbolic link's substitute name as it is stored
// (relative or absolute), "junction: " and the substitute name for a junction or mount point,
// and for any other reparse point its tag and data in hexadecimal, so that two links compare
// equal exactly when their data does. Nothing when the data is cut short or inconsistent.
std::optional<std::string> reparse_link_text(std::span<const std::uint8_t> data);

}  // namespace updater::make_delta
