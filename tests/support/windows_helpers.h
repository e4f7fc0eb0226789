// Windows-only test support: the helper programs built beside the test programs
// (tests/win_helpers), started and watched through their process handles, and junctions.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A helper program built beside the running test program, found by its name ("sleeper.exe").
std::filesystem::path helper_program(const std::wstring& name);

// The command line that gives a child `argv` back when its C runtime splits it again.
std::wstring windows_command_line(const std::vector<std::wstring>& argv);

// A started helper program. The process handle is kept until `release`, so the id stays that of
// this process; the destructor ends a process that still runs.
class HelperProcess {
 public:
  HelperProcess(const std::wstring& name, const std::vector<std::wstring>& arguments);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  std::int64_t pid() const { return pid_; }
  bool running() const;
  // Waits for the process to end (false when it is still running after `limit`).
  bool wait(std::chrono::milliseconds limit);
  // The exit code of a process that has ended.
  DWORD exit_code() const;
  // Waits for the process to end and closes the handle: only then does Windows let the id go.
  void release();

 private:
  HANDLE process_ = nullptr;
  std::int64_t pid_ = 0;
};

// Whether the test runs under Wine rather than Windows (Wine's ntdll exports wine_get_version).
bool running_under_wine();

// Makes `link` (which must not exist) a junction to the folder `target`, the kind of folder link
// that needs no privilege. False, with `reason` set, when the file system cannot make one.
bool create_junction(const std::filesystem::path& link, const std::filesystem::path& target,
                     std::string& reason);

// Under Wine, which makes no junctions: makes `link` a Unix symbolic link to the folder `target`
// (with /bin/ln), which Wine shows as a folder that is a reparse point, as Windows shows a
// junction. False, with `reason` set, where that cannot be done.
bool make_wine_folder_link(const std::filesystem::path& target, const std::filesystem::path& link,
                           std::string& reason);

}  // namespace test_support
