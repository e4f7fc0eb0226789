// ZIP archives written for the tests, with every member shape the package reader must handle.
#pragma once

#include <filesystem>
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
};

// Writes a ZIP archive with the given members, dated 2020-01-01 00:00:00 and made on Unix. With
// `zip64` every member and the end of the archive carry their ZIP64 records although nothing
// needs them, so that small fixtures exercise the ZIP64 reading paths.
void make_zip(const std::filesystem::path& out, const std::vector<ZipMember>& members,
              bool zip64 = false);

}  // namespace test_support
