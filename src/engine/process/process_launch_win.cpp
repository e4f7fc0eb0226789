#include <filesystem>
#include <stdexcept>
#include <string>

#include "process/process_control.h"
#include "base/text.h"
#include "base/windows_api.h"
// shellapi.h builds on the declarations of windows.h.
#include <shellapi.h>

namespace updater {

namespace fs = std::filesystem;

namespace {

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
    default:
      return "the shell could not open the file";
  }
}

void start_program(const fs::path& program) {
  const INT_PTR result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, program.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::runtime_error("cannot start " + utf8_of(program) + ": " +
                             shell_execute_reason(result) + " (ShellExecute result " +
                             std::to_string(result) + ")");
  }
}

}  // namespace

void launch_application(const fs::path& path) {
  start_program(path);
}

// ShellExecuteW hands the application the updater's current environment, to which wxWidgets on
// Windows is not known to add anything, so there is nothing to keep.
void keep_startup_environment() {}

}  // namespace updater
