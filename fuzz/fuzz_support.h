// What the fuzz targets share: a scratch folder per process, whole-file I/O, tree listings and the
// way a target reports a broken invariant.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz_support {

namespace fs = std::filesystem;

// A broken invariant: say which and why, then abort so that libFuzzer keeps the input.
// NUL bytes in the detail show as "\0".
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\n*** invariant broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) {
    std::fputs("*** detail: ", stderr);
    for (char c : detail) {
      if (c == '\0') {
        std::fputs("\\0", stderr);
      } else {
        std::fputc(c, stderr);
      }
    }
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  std::abort();
}

// The harness's own environment broke (a scratch file could not be written); that is no finding
// about the code under test, but the run cannot go on either.
[[noreturn]] inline void environment_failure(std::string_view what, const fs::path& where) {
  std::fprintf(stderr, "fuzz harness: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               where.c_str());
  std::exit(2);
}

// A private folder created on first use and removed when the process ends normally. Reusing one
// folder for every input keeps the executions per second high.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name) {
    std::string pattern =
        (fs::temp_directory_path() / ("updater-fuzz-" + std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      environment_failure("cannot create a scratch folder", pattern);
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    environment_failure("cannot write", file);
  }
}

// The file's content, or nothing when it cannot be opened.
inline std::optional<std::string> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empties `folder` without removing it; links inside are removed, never followed.
inline void clear_folder(const fs::path& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  if (error || !fs::is_empty(folder, error) || error) {
    environment_failure("cannot empty", folder);
  }
}

// Every entry below `root` except `skipped` and what lies below it, each with its kind, its
// permission bits, its modification time and its content (regular files) or target (links).
// Nothing is followed through a link.
inline std::map<std::string, std::string> listing(const fs::path& root, const fs::path& skipped) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    if (path == skipped) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = fs::symlink_status(path);
    std::string description;
    switch (status.type()) {
      case fs::file_type::regular:
        description = "file:" + read_bytes(path).value_or("<unreadable>");
        break;
      case fs::file_type::directory:
        description = "folder";
        break;
      case fs::file_type::symlink:
        description = "link:" + fs::read_symlink(path).string();
        break;
      default:
        description = "other:" + std::to_string(static_cast<int>(status.type()));
        break;
    }
    description += " perms:" + std::to_string(static_cast<unsigned>(status.permissions()));
    if (status.type() != fs::file_type::symlink) {
      description +=
          " mtime:" + std::to_string(fs::last_write_time(path).time_since_epoch().count());
    }
    entries[fs::relative(path, root).generic_string()] = description;
  }
  if (error) {
    environment_failure("cannot list", root);
  }
  return entries;
}

inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

}  // namespace fuzz_support
