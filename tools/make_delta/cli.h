// The make-delta command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace updater::make_delta {

// Runs make-delta with `arguments` (the program name first, every argument UTF-8) and returns the
// exit status: 0 on success, 1 on a failure (reported on `err`), 2 on a malformed command line.
// `show_progress` allows the one-line progress display on the process's standard error.
int run_make_delta(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                   bool show_progress = false);

}  // namespace updater::make_delta
