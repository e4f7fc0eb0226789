#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "base/update_error.h"
#include "files/install_lock.h"

namespace updater {

namespace fs = std::filesystem;

InstallLock::InstallLock(const fs::path& lock_file) : handle_(-1) {
  int fd = -1;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw fs::filesystem_error("cannot open the update lock", lock_file, last_os_error());
  }
  // flock, not fcntl: an fcntl lock belongs to the process and is dropped when any descriptor of
  // the file is closed, which a second open by this process (a test, a clean-up) would do.
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const std::error_code error = last_os_error();
    ::close(fd);
    if (error == std::errc::resource_unavailable_try_again ||
        error == std::errc::operation_would_block) {
      throw InstallBusyError();
    }
    throw fs::filesystem_error("cannot lock the update lock", lock_file, error);
  }
  handle_ = fd;
}

InstallLock::~InstallLock() {
  ::close(static_cast<int>(handle_));
}

}  // namespace updater
