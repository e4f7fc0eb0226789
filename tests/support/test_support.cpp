/*
 * Gives tests scratch folders, whole-file reads and writes, and maps of a folder's contents that
 * can be compared before and after a run. Failures mostly surface as exceptions, while errors in
 * removing a scratch folder are dropped. Packages are gathered as a member list in memory and
 * handed to the ZIP writer.
 */
#include "test_support.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

std::string to_hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps the index in range: 0xE3 gives 14 and 3, so "e3", where a signed char
  // would be negative.
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

}  // namespace

TempDir::TempDir() {
  static std::mt19937_64 random{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("updater-test-" + std::to_string(random()));
    // False means the name is already taken, so another number is drawn; other errors throw.
    if (fs::create_directory(candidate)) {
      // Resolves links in the temporary folder's own path, so that paths built from it match ones
      // the tested code has resolved.
      path_ = fs::canonical(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, const std::string& content) {
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path());
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + file.string());
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) {
    return files;
  }
  // By default the iterator does not descend into linked folders, so a link's target is not
  // walked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    // Links are tested first because is_regular_file follows them and would record a link to a
    // file as that file's content.
    if (it->is_symlink()) {
      files[relative] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[relative] = read_file(it->path());
    }
  }
  return files;
}

std::map<std::string, std::string> snapshot_installed(const fs::path& install) {
  std::map<std::string, std::string> files = snapshot_tree(install);
  std::erase_if(files, [](const auto& item) {
    return item.first.starts_with("assets/.update_work/") ||
           item.first.starts_with("assets/update_backup/") || item.first == "assets/.update_lock";
  });
  return files;
}

void make_package(const fs::path& out, const std::string& manifest,
                  const std::map<std::string, std::string>& payloads) {
  std::vector<ZipMember> members{{.name = "manifest.json", .data = manifest}};
  for (const auto& [name, data] : payloads) {
    members.push_back({.name = name, .data = data});
  }
  make_zip(out, members);
}

std::string sha256_hex(const std::string& content) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex(std::string(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace test_support
