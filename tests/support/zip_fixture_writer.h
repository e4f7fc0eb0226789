// ZIP archives written for the tests, with every member shape the package reader must handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

enum class ZipMethod { stored, deflate, bzip2, lzma };

struct ZipMember {
  std::string name{};  // UTF-8; written with the UTF-8 flag set when not ASCII
  std::string data{};  // content (the link target for a symlink)
  ZipMethod method = ZipMethod::deflate;
  std::string raw_name{};  // when not empty: these exact bytes, UTF-8 flag clear
  bool symlink = false;
  bool directory = false;
  std::optional<int> unix_mode{};  // permission bits stored as Unix attributes; -1: none at all
  std::optional<std::string> unicode_path{};     // an Info-ZIP Unicode Path extra field (0x7075)
  bool unicode_path_bad_crc = false;             // its CRC does not match the stored name
  std::optional<std::uint32_t> declared_size{};  // written in place of the real size
  std::string comment{};  // the member's comment: bytes at the end of its central directory entry
};

// How the archive around the members is laid out.
struct ZipLayout {
  // Every member and the end of the archive carry their ZIP64 records although nothing needs
  // them, so that small fixtures exercise the ZIP64 reading paths.
  bool zip64 = false;
  std::size_t comment_size = 0;  // the archive comment's length
  // What the end record declares beyond the comment's true length (a comment that runs past the
  // end of the file).
  std::size_t comment_overshoot = 0;
  // Bytes in front of the archive, as a self-extracting program has them; the offsets in the
  // archive stay relative to the archive's own start.
  std::string prefix{};
  std::size_t padding = 0;  // bytes between one member's data and the next member's header
};

// Writes a ZIP archive with the given members, dated 2020-01-01 00:00:00 and made on Unix.
void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members,
              const ZipLayout& layout);
// The same with `zip64` and an archive comment of `comment_size` bytes.
void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members,
              bool zip64 = false, std::size_t comment_size = 0);

}  // namespace test_support
