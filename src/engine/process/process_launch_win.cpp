#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/extended_path.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/windows_api.h"
#include "process/process_control.h"
#include "process/shell_form.h"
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

// The shell opens a folder in a file browser and reports success, and would open a document
// with whatever program it is associated with: only a regular file counts as the application.
void refuse_what_is_not_a_file(const fs::path& program) {
  const DWORD attributes = GetFileAttributesW(extended_path(program).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw std::system_error(last_os_error(), "cannot start " + utf8_of(program));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw std::system_error(std::make_error_code(std::errc::is_a_directory),
                            "cannot start " + utf8_of(program));
  }
}

void start_program(const fs::path& given) {
  // Started in its own folder, as many programs open their files relative to the working folder;
  // the folder is taken from the absolute path, since a relative one would be looked up from it.
  const fs::path program = fs::absolute(given);
  refuse_what_is_not_a_file(program);
  const fs::path file = detail::shell_form(program);
  const fs::path folder = detail::shell_form(program.parent_path());
  const INT_PTR result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL));
  if (result <= 32) {
    throw std::runtime_error("cannot start " + utf8_of(program) + ": " +
                             shell_execute_reason(result) + " (ShellExecute result " +
                             std::to_string(result) + ")");
  }
}

}  // namespace

namespace detail {

fs::path shell_form(const fs::path& path) {
  if (path.native().size() < MAX_PATH) {
    return path;
  }
  std::wstring short_form(32768, L'\0');
  const DWORD length = GetShortPathNameW(extended_path(path).c_str(), short_form.data(),
                                         static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) {
    return path;
  }
  short_form.resize(length);
  return without_extended_prefix(fs::path(short_form));
}

}  // namespace detail

void launch_application(const fs::path& path) {
  start_program(path);
}

// ShellExecuteW hands the application the updater's current environment, to which wxWidgets on
// Windows is not known to add anything, so there is nothing to keep.
void keep_startup_environment() {}

}  // namespace updater
