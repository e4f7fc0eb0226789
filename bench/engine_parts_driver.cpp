// Runs one part of the transaction's work alone, with the engine's own functions, so that each
// part can be timed against the standard tool that does the same:
//   engine_parts_driver extract PACKAGE DEST          safe_extract            (bsdtar -xf)
//   engine_parts_driver patch BASE_DIR PATCH_DIR OUT_DIR LIST
//                                                     apply_bsdiff per row    (bspatch)
//       LIST rows: base path <TAB> patch path <TAB> output path, each relative to its folder
//   engine_parts_driver hash DIR LIST [DIR LIST]...   sha256_file per row     (sha256sum -c)
//       LIST rows as sha256sum writes them: digest, two blanks, path relative to its DIR
//   engine_parts_driver copy SRC_DIR DEST_DIR LIST    the transaction's backup copy per row
//       LIST rows: a path relative to both folders                          (cp -p --parents)
// Exits 1 with a message when a part fails or a digest differs.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsdiff_apply.h"
#include "file_ops.h"
#include "safe_extract.h"
#include "text.h"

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

// The two calls the transaction makes for a backup copy: the content with the permission bits,
// then the modification time.
void copy_all(const fs::path& source_dir, const fs::path& dest_dir, const char* list) {
  for (const std::string& relative : read_lines(list)) {
    const fs::path source = source_dir / path_from_utf8(relative);
    const fs::path destination = dest_dir / path_from_utf8(relative);
    fs::create_directories(destination.parent_path());
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    fs::last_write_time(destination, fs::last_write_time(source));
  }
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s extract PACKAGE DEST | patch BASE_DIR PATCH_DIR OUT_DIR LIST | "
               "hash DIR LIST [DIR LIST]... | copy SRC_DIR DEST_DIR LIST\n",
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
    } else {
      return usage(argv[0]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", part.c_str(), error.what());
    return 1;
  }
  return 0;
}
