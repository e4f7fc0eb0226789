// Running a child program to the end and collecting what it printed.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int exit_code = -1;  // the exit status, or 128 + signal number; on Windows the exit code
  std::string output;  // standard output and standard error together
};
// Runs `argv` (no shell; argv[0] is looked up on the search path) with standard input empty, and
// waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace test_support
