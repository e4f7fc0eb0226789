// Helpers shared by the tests: scratch folders, whole-file I/O, ZIP fixtures and child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh, empty folder under the system's temporary folder, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Writes `content` to `file`, creating missing parent folders.
void write_file(const fs::path& file, const std::string& content);
// The whole content of `file`; fails the calling test (by throwing) when it cannot be read.
std::string read_file(const fs::path& file);

// Every regular file below `root`, keyed by its forward-slash relative path, with its content.
// Symbolic links are listed with the content "->" followed by their target.
std::map<std::string, std::string> snapshot_tree(const fs::path& root);

enum class ZipMethod { stored, deflate, bzip2, lzma };

struct ZipMember {
  std::string name{};  // UTF-8; written with the UTF-8 flag set when not ASCII
  std::string data{};  // content (the link target for a symlink)
  ZipMethod method = ZipMethod::deflate;
  std::string raw_name{};  // when not empty: these exact bytes, UTF-8 flag clear
  bool symlink = false;
  bool directory = false;
  std::optional<int> unix_mode{};             // permission bits stored as Unix attributes; -1: none
  std::optional<std::string> unicode_path{};  // an Info-ZIP Unicode Path extra field (0x7075)
  bool unicode_path_bad_crc = false;          // its CRC does not match the stored name
  std::optional<std::uint32_t> declared_size{};  // written in place of the real size
};

// Writes a ZIP archive with the given members (through Python's zipfile module), with an
// archive comment of `comment_size` bytes.
void make_zip(const fs::path& out, const std::vector<ZipMember>& members, bool zip64 = false,
              std::size_t comment_size = 0);

// Writes a delta package: `manifest` as manifest.json (UTF-8, no byte-order mark) plus `payloads`
// keyed by member name.
void make_package(const fs::path& out, const std::string& manifest,
                  const std::map<std::string, std::string>& payloads);

// The SHA-256 of `content` as lowercase hexadecimal (computed independently of the engine).
std::string sha256_hex(const std::string& content);

struct CommandResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string output;  // standard output and standard error together
};
// Runs `argv` (no shell) and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace test_support
