// `updater --recover --install-dir DIR`: what an application runs when it finds, at its own start,
// the journal of an update that was cut off.
#pragma once

#include <string>

namespace updater {

// Locks the install directory, undoes the interrupted update if there is one, and returns the
// exit status: 0 after recovering or when there was nothing to recover, 1 when the directory is
// busy with another run, cannot be locked or the recovery failed (the reason then goes to
// standard error and, unless another run holds the directory, to the failure record).
int run_recover_command(const std::string& install_dir);

}  // namespace updater
