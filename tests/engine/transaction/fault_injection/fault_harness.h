// Running a child process under the fault-injection preload library, and reading its call log.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace fault_harness {

namespace fs = std::filesystem;

// What the preload library is told; empty fields are left unset.
struct FaultConfig {
  fs::path dir;             // FAULT_DIR
  unsigned long nth = 0;    // FAULT_NTH; 0: nothing fails
  unsigned long count = 0;  // FAULT_COUNT; 0: the library's default (1)
  std::string error;        // FAULT_ERRNO
  std::string ops;          // FAULT_OPS
  fs::path log;             // FAULT_LOG
  std::string kill;         // FAULT_KILL: "before" or "after" the FAULT_NTH-th call
};

// Runs `argv` with the preload library at `library` and the configuration in the environment.
// Variables of the configuration that are empty are removed from the child's environment, so
// that nothing leaks in from the caller's.
inline test_support::CommandResult run_with_faults(const fs::path& library,
                                                   const FaultConfig& config,
                                                   const std::vector<std::string>& argv) {
  std::vector<std::string> command{"env", "-u", "FAULT_DIR", "-u", "FAULT_NTH", "-u", "FAULT_COUNT",
                                   "-u", "FAULT_ERRNO", "-u", "FAULT_OPS", "-u", "FAULT_LOG", "-u",
                                   "FAULT_KILL", "LD_PRELOAD=" + library.string(),
                                   // A sanitised child would refuse a library loaded before its
                                   // runtime.
                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!config.dir.empty()) {
    command.push_back("FAULT_DIR=" + config.dir.string());
  }
  if (config.nth != 0) {
    command.push_back("FAULT_NTH=" + std::to_string(config.nth));
  }
  if (config.count != 0) {
    command.push_back("FAULT_COUNT=" + std::to_string(config.count));
  }
  if (!config.error.empty()) {
    command.push_back("FAULT_ERRNO=" + config.error);
  }
  if (!config.ops.empty()) {
    command.push_back("FAULT_OPS=" + config.ops);
  }
  if (!config.log.empty()) {
    command.push_back("FAULT_LOG=" + config.log.string());
  }
  if (!config.kill.empty()) {
    command.push_back("FAULT_KILL=" + config.kill);
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return test_support::run_command(command);
}

// One line of the library's log.
struct LoggedCall {
  unsigned long number = 0;
  std::string op;
  bool injected = false;
  std::vector<std::string> paths;  // one, or two for a call on two paths
};

// The calls in the log at `log`, in order; none when the file does not exist.
inline std::vector<LoggedCall> read_fault_log(const fs::path& log) {
  std::vector<LoggedCall> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) {
      fields.push_back(field);
    }
    if (fields.size() < 4) {
      throw std::runtime_error("malformed fault log line: " + line);
    }
    LoggedCall call;
    call.number = std::stoul(fields[0]);
    call.op = fields[1];
    call.injected = fields[2] == "injected";
    call.paths.assign(fields.begin() + 3, fields.end());
    calls.push_back(call);
  }
  return calls;
}

}  // namespace fault_harness
