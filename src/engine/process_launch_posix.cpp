#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "process_control.h"
#include "text.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() {
    const int error = posix_spawn_file_actions_init(&actions_);
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot prepare a program start");
    }
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void check_spawn_step(int error, const fs::path& program, const char* step) {
  if (error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "cannot start " + utf8_of(program) + " (" + step + ")");
  }
}

void start_program(const fs::path& given) {
  // The child changes its working folder before it runs the program, so a relative path would
  // be looked up from the wrong folder.
  const fs::path program = fs::absolute(given);
  SpawnFileActions actions;
  check_spawn_step(
      posix_spawn_file_actions_addchdir_np(actions.get(), program.parent_path().c_str()), program,
      "working folder");
  // Standard input, output and error stay; no other descriptor of the updater leaks into it.
  check_spawn_step(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), program,
                   "closing descriptors");
  std::string argument = program.string();
  char* const arguments[] = {argument.data(), nullptr};
  pid_t child = 0;
  const int error =
      posix_spawn(&child, program.c_str(), actions.get(), nullptr, arguments, environ);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot start " + utf8_of(program));
  }
}

}  // namespace

void launch_application(const fs::path& path) {
  start_program(path);
}

}  // namespace updater
