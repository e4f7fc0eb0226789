#include "test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

std::string to_hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

const char* method_name(ZipMethod method) {
  switch (method) {
    case ZipMethod::stored:
      return "stored";
    case ZipMethod::deflate:
      return "deflate";
    case ZipMethod::bzip2:
      return "bzip2";
    case ZipMethod::lzma:
      return "lzma";
  }
  return "deflate";
}

}  // namespace

TempDir::TempDir() {
  static std::mt19937_64 random{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path candidate = base / ("updater-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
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
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      files[relative] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[relative] = read_file(it->path());
    }
  }
  return files;
}

void make_zip(const fs::path& out, const std::vector<ZipMember>& members, bool zip64,
              std::size_t comment_size) {
  nlohmann::json layout;
  layout["zip64"] = zip64;
  layout["comment_size"] = comment_size;
  layout["members"] = nlohmann::json::array();
  for (const ZipMember& member : members) {
    nlohmann::json entry;
    entry["name"] = member.name;
    entry["data_hex"] = to_hex(member.data);
    entry["method"] = method_name(member.method);
    entry["symlink"] = member.symlink;
    entry["directory"] = member.directory;
    if (!member.raw_name.empty()) {
      entry["raw_name_hex"] = to_hex(member.raw_name);
    }
    if (member.unix_mode) {
      entry["unix_mode"] = *member.unix_mode;
    }
    if (member.unicode_path) {
      entry["unicode_path"] = *member.unicode_path;
      entry["unicode_path_bad_crc"] = member.unicode_path_bad_crc;
    }
    if (member.declared_size) {
      entry["declared_size"] = *member.declared_size;
    }
    layout["members"].push_back(entry);
  }
  const std::string command =
      "python3 '" UPDATER_TEST_SUPPORT_DIR "/make_zip.py' '" + out.string() + "'";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot start python3");
  }
  const std::string text = layout.dump();
  fwrite(text.data(), 1, text.size(), pipe);
  if (pclose(pipe) != 0) {
    throw std::runtime_error("make_zip.py failed for " + out.string());
  }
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

CommandResult run_command(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  CommandResult result;
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::array<char, 4096> buffer;
  ssize_t count = 0;
  while ((count = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) {
    result.output.append(buffer.data(), static_cast<size_t>(count));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace test_support
