// Helpers shared by the tests: scratch folders, whole-file I/O, ZIP fixtures and child processes.
#pragma once

#include <span>

#include <cstdint>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "run_command.h"
#include "zip_fixture_writer.h"

namespace test_support {

// The bytes of `text`, for functions that take bytes.
inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

// Makes `folder` the working folder, and restores the earlier one when it leaves the scope.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() {
    std::error_code ignored;
    fs::current_path(saved_, ignored);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path saved_;
};

// Writes `content` to `file`, creating missing parent folders.
void write_file(const fs::path& file, const std::string& content);
// The whole content of `file`; fails the calling test (by throwing) when it cannot be read.
std::string read_file(const fs::path& file);

// Every regular file below `root`, keyed by its forward-slash relative path, with its content.
// Symbolic links are listed with the content "->" followed by their target.
std::map<std::string, std::string> snapshot_tree(const fs::path& root);
// snapshot_tree of an install directory as the user sees it: without the updater's own work and
// backup folders and its lock file (a journal stays listed: it must be gone after every run that
// finished).
std::map<std::string, std::string> snapshot_installed(const fs::path& install);

// Writes a delta package: `manifest` as manifest.json (UTF-8, no byte-order mark) plus `payloads`
// keyed by member name.
void make_package(const fs::path& out, const std::string& manifest,
                  const std::map<std::string, std::string>& payloads);

// The SHA-256 of `content` as lowercase hexadecimal (computed independently of the engine).
std::string sha256_hex(const std::string& content);

}  // namespace test_support
