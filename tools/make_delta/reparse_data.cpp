/*
 * Turns the raw bytes of a reparse point into text that can be compared. A fixed header gives the
 * tag and the length of the body. For symbolic links and mount points the body starts with offsets
 * into a run of UTF-16 names, of which the substitute name is converted to UTF-8; for other tags
 * the body is dumped in hexadecimal. Lengths and offsets come from the data itself, so they are
 * checked against the bytes present before use, and a failed check gives nothing.
 */
#include "reparse_data.h"

#include <cstdio>

namespace updater::make_delta {

namespace {

// Works from the last byte down, whatever the host's byte order: 0C 00 00 A0 gives 0xA000000C. The
// caller must ensure that offset + size lies within `data`, and size may be at most 4.
std::uint32_t little_endian(std::span<const std::uint8_t> data, std::size_t offset,
                            std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | data[offset + i];
  }
  return value;
}

// UTF-16 (little-endian) bytes as UTF-8; nothing for a broken surrogate pair.
std::optional<std::string> utf8_of_utf16(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit = little_endian(bytes, i, 2);
    if (unit >= 0xD800 && unit < 0xDC00) {
      // i + 3 is the last byte of the low surrogate that has to follow.
      if (i + 3 >= bytes.size()) {
        return std::nullopt;
      }
      const std::uint32_t low = little_endian(bytes, i + 2, 2);
      if (low < 0xDC00 || low >= 0xE000) {
        return std::nullopt;
      }
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      return std::nullopt;
    }
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      text += static_cast<char>(0xC0 | (unit >> 6));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      text += static_cast<char>(0xE0 | (unit >> 12));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (unit >> 18));
      text += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> reparse_link_text(std::span<const std::uint8_t> data) {
  // ReparseTag (4 bytes), ReparseDataLength (2), Reserved (2), then the tag's own data.
  constexpr std::size_t header = 8;
  if (data.size() < header) {
    return std::nullopt;
  }
  const std::uint32_t tag = little_endian(data, 0, 4);
  const std::size_t length = little_endian(data, 4, 2);
  // Bytes beyond the declared length are ignored; too few are refused.
  if (header + length > data.size()) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> body = data.subspan(header, length);
  if (tag == REPARSE_TAG_SYMLINK || tag == REPARSE_TAG_MOUNT_POINT) {
    // SubstituteNameOffset, SubstituteNameLength, PrintNameOffset, PrintNameLength (2 bytes
    // each), then for a symbolic link its Flags (4), then the names, offsets counted from there.
    const std::size_t names = tag == REPARSE_TAG_SYMLINK ? 12 : 8;
    if (body.size() < names) {
      return std::nullopt;
    }
    const std::size_t offset = little_endian(body, 0, 2);
    const std::size_t size = little_endian(body, 2, 2);
    // An odd size would end in half a UTF-16 unit, which the converter would drop silently. The
    // sum cannot overflow, as both values are at most 65535.
    if (size % 2 != 0 || names + offset + size > body.size()) {
      return std::nullopt;
    }
    const std::optional<std::string> name = utf8_of_utf16(body.subspan(names + offset, size));
    if (!name) {
      return std::nullopt;
    }
    return tag == REPARSE_TAG_SYMLINK ? *name : "junction: " + *name;
  }
  std::string text = "reparse tag ";
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x:", static_cast<unsigned>(tag));
  text += digits;
  for (const std::uint8_t byte : body) {
    // Tag 0x80000001 with the body 0A FF reads "reparse tag 80000001: 0a ff".
    std::snprintf(digits, sizeof digits, " %02x", byte);
    text += digits;
  }
  return text;
}

}  // namespace updater::make_delta
