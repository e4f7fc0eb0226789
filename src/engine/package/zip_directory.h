// The central directory of a ZIP archive, read by the program itself for what libarchive does not
// tell: where the end record lies behind a long archive comment, each member's Unix permission
// bits, its Info-ZIP Unicode Path and its declared size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct ZipDirectoryEntry {
  std::string raw_name;                     // the name's bytes as stored
  bool utf8_flag = false;                   // flag bit 11: raw_name is UTF-8, not code page 437
  std::string stored_name;                  // raw_name as UTF-8
  std::optional<std::string> unicode_path;  // the Unicode Path field's name, when its CRC matches
  std::optional<std::uint32_t> unix_mode;  // the 0777 bits, when the member carries Unix attributes
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  // The name readers go by: the Unicode Path when it vouches for the stored name.
  const std::string& name() const { return unicode_path ? *unicode_path : stored_name; }
};

struct ZipDirectory {
  std::uint64_t archive_end = 0;           // just past the end record; only the comment follows
  std::vector<ZipDirectoryEntry> entries;  // in the order of the central directory
};

// Reads `size` bytes at `offset` of the archive into `out`; returns how many it read (fewer only
// at the end of the file). Throws on a read error.
using ZipReadAt = std::function<std::size_t(std::uint64_t offset, void* out, std::size_t size)>;

// The central directory of an archive of `file_size` bytes. std::nullopt when no end record can
// be found; std::runtime_error (without the package's name) when what is found is malformed.
// Every offset, length and count is checked against the file before it is used.
std::optional<ZipDirectory> read_zip_directory(std::uint64_t file_size, const ZipReadAt& read_at);

// `bytes` read as code page 437, as UTF-8.
std::string utf8_from_cp437(std::string_view bytes);
// The code page 437 bytes of `text`, the inverse of utf8_from_cp437 (which maps all 256 bytes to
// distinct characters); std::nullopt when `text` holds a character that code page 437 lacks.
std::optional<std::string> cp437_from_utf8(std::string_view text);

}  // namespace updater
