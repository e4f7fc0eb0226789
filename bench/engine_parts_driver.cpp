// Runs one part of the transaction's work alone, with the engine's own functions, so that each
// part can be timed against the standard tool that does the same:
//   engine_parts_driver extract PACKAGE DEST          safe_extract            (bsdtar -xf)
//   engine_parts_driver patch BASE_DIR PATCH_DIR OUT_DIR LIST
//                                                     apply_bsdiff per row    (bspatch)
//       LIST rows: base path <TAB> patch path <TAB> output path, each relative to its folder
//   engine_parts_driver hash DIR LIST [DIR LIST]...   sha256_file per row     (sha256sum -c)
//       LIST rows as sha256sum writes them: digest, two blanks, path relative to its DIR
//   engine_parts_driver copy SRC_DIR DEST_DIR LIST    the transaction's backup per row (a hard
//       link where the volume allows it)                                   (cp -p --parents)
//       LIST rows: a path relative to both folders
// The parts of the lower bound of a whole update, each on every core where it can use them:
//   engine_parts_driver decode PATCH_DIR LIST         every bzip2 block of every patch decoded
//       (control, diff and extra), all at once on every core, nothing kept
//       LIST rows as for patch; only the patch paths are used
//   engine_parts_driver hash-both DIR LIST [DIR LIST]... sha256_file per row, two rows at a time
//   engine_parts_driver rename FROM_DIR TO_DIR LIST   one rename per row, FROM_DIR/p over TO_DIR/p
// Exits 1 with a message when a part fails or a digest differs.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/usable_cores.h"
#include "files/file_ops.h"
#include "package/safe_extract.h"
#include "patch/bsdiff_apply.h"
#include "patch/bzip2_parallel.h"

namespace {

namespace fs = std::filesystem;
using updater::path_from_utf8;

std::vector<std::string> read_lines(const char* list) {
  std::ifstream in(path_from_utf8(list), std::ios::binary);
  if (!in) {
    throw std::runtime_error(std::string("cannot open list ") + list);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t begin = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', begin)) {
    fields.push_back(line.substr(begin, tab - begin));
    begin = tab + 1;
  }
  fields.push_back(line.substr(begin));
  return fields;
}

void patch_all(const fs::path& base_dir, const fs::path& patch_dir, const fs::path& out_dir,
               const char* list) {
  for (const std::string& line : read_lines(list)) {
    const std::vector<std::string> fields = split_tabs(line);
    if (fields.size() != 3) {
      throw std::runtime_error("malformed patch list row: " + line);
    }
    updater::apply_bsdiff(base_dir / path_from_utf8(fields[0]),
                          patch_dir / path_from_utf8(fields[1]),
                          out_dir / path_from_utf8(fields[2]));
  }
}

void hash_all(const fs::path& dir, const char* list) {
  for (const std::string& line : read_lines(list)) {
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0) {
      throw std::runtime_error("malformed digest list row: " + line);
    }
    const std::string relative = line.substr(66);
    if (updater::sha256_file(dir / path_from_utf8(relative)) != line.substr(0, 64)) {
      throw std::runtime_error("digest differs: " + relative);
    }
  }
}

// The call the transaction makes for a backup.
void copy_all(const fs::path& source_dir, const fs::path& dest_dir, const char* list) {
  for (const std::string& relative : read_lines(list)) {
    const fs::path destination = dest_dir / path_from_utf8(relative);
    fs::create_directories(destination.parent_path());
    updater::back_up_file(source_dir / path_from_utf8(relative), destination);
  }
}

std::int64_t header_field(const std::vector<char>& patch, std::size_t offset) {
  return updater::_offtin(reinterpret_cast<const std::uint8_t*>(patch.data()) + offset);
}

// Every block of every patch in one call, so that both cores decode from the first block to the
// last, the small patches' single blocks included.
void decode_all(const fs::path& patch_dir, const char* list) {
  std::vector<std::vector<char>> patches;
  for (const std::string& line : read_lines(list)) {
    const std::vector<std::string> fields = split_tabs(line);
    if (fields.size() != 3) {
      throw std::runtime_error("malformed patch list row: " + line);
    }
    std::ifstream in(patch_dir / path_from_utf8(fields[1]), std::ios::binary);
    patches.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (patches.back().size() < 32 || std::memcmp(patches.back().data(), "BSDIFF40", 8) != 0) {
      throw std::runtime_error("not a BSDIFF40 patch: " + fields[1]);
    }
  }
  std::vector<updater::Bzip2Job> jobs;
  for (const std::vector<char>& patch : patches) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(patch.data());
    const auto control = static_cast<std::size_t>(header_field(patch, 8));
    const auto diff = static_cast<std::size_t>(header_field(patch, 16));
    const std::span<const std::uint8_t> all(bytes, patch.size());
    jobs.push_back({all.subspan(32, control), "control", UINT64_MAX, false});
    jobs.push_back({all.subspan(32 + control, diff), "diff", UINT64_MAX, false});
    jobs.push_back({all.subspan(32 + control + diff), "extra", UINT64_MAX, false});
  }
  updater::decode_bzip2_jobs(jobs);
}

// The rows of all lists hashed on every core, each thread taking the next row.
void hash_on_every_core(const std::vector<std::pair<fs::path, const char*>>& lists) {
  std::vector<std::pair<fs::path, std::string>> rows;
  for (const auto& [dir, list] : lists) {
    for (const std::string& line : read_lines(list)) {
      if (line.size() < 67 || line.compare(64, 2, "  ") != 0) {
        throw std::runtime_error("malformed digest list row: " + line);
      }
      rows.emplace_back(dir, line);
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> differs{false};
  const auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) {
      const auto& [dir, line] = rows[i];
      if (updater::sha256_file(dir / path_from_utf8(line.substr(66))) != line.substr(0, 64)) {
        differs = true;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < updater::usable_cores(); ++i) {
      threads.emplace_back(work);
    }
    work();
  }
  if (differs) {
    throw std::runtime_error("a digest differs");
  }
}

void rename_all(const fs::path& from_dir, const fs::path& to_dir, const char* list) {
  for (const std::string& relative : read_lines(list)) {
    fs::rename(from_dir / path_from_utf8(relative), to_dir / path_from_utf8(relative));
  }
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s extract PACKAGE DEST | patch BASE_DIR PATCH_DIR OUT_DIR LIST | "
               "hash DIR LIST [DIR LIST]... | copy SRC_DIR DEST_DIR LIST | decode PATCH_DIR LIST | "
               "hash-both DIR LIST [DIR LIST]... | rename FROM_DIR TO_DIR LIST\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage(argv[0]);
  }
  const std::string part = argv[1];
  try {
    if (part == "extract" && argc == 4) {
      updater::safe_extract(path_from_utf8(argv[2]), path_from_utf8(argv[3]));
    } else if (part == "patch" && argc == 6) {
      patch_all(path_from_utf8(argv[2]), path_from_utf8(argv[3]), path_from_utf8(argv[4]), argv[5]);
    } else if (part == "hash" && argc >= 4 && argc % 2 == 0) {
      for (int i = 2; i < argc; i += 2) {
        hash_all(path_from_utf8(argv[i]), argv[i + 1]);
      }
    } else if (part == "copy" && argc == 5) {
      copy_all(path_from_utf8(argv[2]), path_from_utf8(argv[3]), argv[4]);
    } else if (part == "decode" && argc == 4) {
      decode_all(path_from_utf8(argv[2]), argv[3]);
    } else if (part == "hash-both" && argc >= 4 && argc % 2 == 0) {
      std::vector<std::pair<fs::path, const char*>> lists;
      for (int i = 2; i < argc; i += 2) {
        lists.emplace_back(path_from_utf8(argv[i]), argv[i + 1]);
      }
      hash_on_every_core(lists);
    } else if (part == "rename" && argc == 5) {
      rename_all(path_from_utf8(argv[2]), path_from_utf8(argv[3]), argv[4]);
    } else {
      return usage(argv[0]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", part.c_str(), error.what());
    return 1;
  }
  return 0;
}
