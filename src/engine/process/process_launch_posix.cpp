#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "process/process_control.h"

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

class SpawnAttributes {
 public:
  SpawnAttributes() {
    const int error = posix_spawnattr_init(&attributes_);
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot prepare a program start");
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The environment as the updater was started with it, before the GUI toolkit added its own
// variables (G_FILENAME_ENCODING, say) that would change how the application behaves.
std::once_flag startup_environment_taken;
std::optional<std::vector<std::string>> startup_environment;

// The variables to start the application with, as the array that posix_spawn takes; `storage`
// keeps the texts the pointers point into.
std::vector<char*> environment_for_start(std::vector<std::string>& storage) {
  std::vector<char*> variables;
  if (startup_environment) {
    storage = *startup_environment;
    for (std::string& variable : storage) {
      variables.push_back(variable.data());
    }
  } else {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      variables.push_back(*variable);
    }
  }
  variables.push_back(nullptr);
  return variables;
}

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
  // The application starts as if from a fresh shell: every signal at its default action (the
  // toolkit ignores SIGPIPE, for one) and none blocked.
  SpawnAttributes attributes;
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  check_spawn_step(posix_spawnattr_setsigdefault(attributes.get(), &all_signals), program,
                   "signal actions");
  check_spawn_step(posix_spawnattr_setsigmask(attributes.get(), &no_signals), program,
                   "signal mask");
  check_spawn_step(
      posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
      program, "signal settings");
  std::vector<std::string> environment_storage;
  const std::vector<char*> environment = environment_for_start(environment_storage);
  std::string argument = program.string();
  char* const arguments[] = {argument.data(), nullptr};
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), arguments,
                                environment.data());
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot start " + utf8_of(program));
  }
}

}  // namespace

void launch_application(const fs::path& path) {
  start_program(path);
}

void keep_startup_environment() {
  std::call_once(startup_environment_taken, [] {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      variables.emplace_back(*variable);
    }
    startup_environment = std::move(variables);
  });
}

}  // namespace updater
