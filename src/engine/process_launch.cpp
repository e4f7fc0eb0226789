/*
 * Starts a program without waiting for it to finish, through the shell on Windows and posix_spawn
 * elsewhere. The preprocessor selects one of two start_program functions with the same signature,
 * and launch_application forwards to whichever was compiled. Both raise an exception naming the
 * program when the start fails.
 */
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "process.h"
#include "text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min, std::max and numeric_limits<>::max usable
#endif
#include <windows.h>
// shellapi.h builds on the declarations of windows.h.
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

// ShellExecuteW reports its failures as a small number in place of an instance handle.
const char* shell_execute_reason(INT_PTR result) {
  switch (result) {
    case 0:
      return "the system is out of memory or resources";
    case ERROR_FILE_NOT_FOUND:
      return "the file was not found";
    case ERROR_PATH_NOT_FOUND:
      return "the path was not found";
    case ERROR_BAD_FORMAT:
      return "the file is not a valid program";
    case SE_ERR_ACCESSDENIED:
      return "access was denied";
    case SE_ERR_OOM:
      return "there was not enough memory";
    case SE_ERR_SHARE:
      return "a sharing violation occurred";
    case SE_ERR_ASSOCINCOMPLETE:
      return "the file association is incomplete or invalid";
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return "the DDE transaction failed";
    case SE_ERR_NOASSOC:
      return "no application is associated with the file";
    case SE_ERR_DLLNOTFOUND:
      return "a required library was not found";
    // Catches the remaining failure values, so the message always has a reason beside the number.
    default:
      return "the shell could not open the file";
  }
}

void start_program(const fs::path& program) {
  // The null folder argument makes the new program start in the updater's current working folder.
  const INT_PTR result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, program.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success with a value above 32. A result of 2, for example, is
  // ERROR_FILE_NOT_FOUND and gives "the file was not found (ShellExecute result 2)".
  if (result <= 32) {
    throw std::runtime_error("cannot start " + utf8_of(program) + ": " +
                             shell_execute_reason(result) + " (ShellExecute result " +
                             std::to_string(result) + ")");
  }
}

#else

// Ties the spawn action list to a scope, so it is released even when a later step throws. If
// initialization fails, the constructor throws and the destructor does not run.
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

// The posix_spawn family returns its error number instead of setting errno, so each result is
// passed in directly; `step` tells which preparation failed.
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
  // These calls only record actions; the child carries them out in the order added, before the
  // program runs.
  check_spawn_step(
      posix_spawn_file_actions_addchdir_np(actions.get(), program.parent_path().c_str()), program,
      "working folder");
  // Standard input, output and error stay; no other descriptor of the updater leaks into it.
  check_spawn_step(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), program,
                   "closing descriptors");
  // posix_spawn takes non-const argument pointers, hence this writable copy, which must live until
  // the call returns.
  std::string argument = program.string();
  // The program receives its own absolute path as argument zero and nothing else; the null entry
  // ends the list.
  char* const arguments[] = {argument.data(), nullptr};
  pid_t child = 0;
  // Null attributes leave the child with the updater's signal mask and ignored signals, and
  // `environ` passes on its current environment. The child's id is not used afterwards.
  const int error =
      posix_spawn(&child, program.c_str(), actions.get(), nullptr, arguments, environ);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot start " + utf8_of(program));
  }
}

#endif

}  // namespace

void launch_application(const fs::path& path) {
  start_program(path);
}

}  // namespace updater
