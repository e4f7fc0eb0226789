#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "process/process_wait.h"

namespace updater::detail {

namespace {

bool fits_process_id(std::int64_t pid) {
  return pid > 0 && pid <= static_cast<std::int64_t>(std::numeric_limits<pid_t>::max());
}

int kill_probe(std::int64_t pid) {
  // A wider id would be cut down to another process's id, or to a process group.
  if (!fits_process_id(pid)) {
    return ESRCH;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno;
}

#ifdef __linux__

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& name) {
    do {
      fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string read_whole(const ReadOnlyFile& file, const std::string& name) {
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got == 0) {
      return content;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool proc_process_runs(std::int64_t pid) {
  if (!fits_process_id(pid)) {
    return false;
  }
  const std::string name = "/proc/" + std::to_string(pid) + "/stat";
  const ReadOnlyFile file(name);
  if (file.fd() < 0) {
    const int error = errno;
    // A missing entry means "no such process" only where /proc is mounted at all.
    if ((error == ENOENT || error == ESRCH) && ::access("/proc/self/stat", F_OK) == 0) {
      return false;
    }
    throw std::system_error(error, std::generic_category(), "cannot open " + name);
  }
  const char state = process_state_from_stat(read_whole(file, name));
  // A zombie has exited and holds nothing any more; it only waits for its parent to reap it.
  return state != 'Z' && state != 'X' && state != 'x';
}

#endif  // __linux__

}  // namespace

ProcessQuery system_process_query() {
#ifdef __linux__
  return proc_process_runs;
#else
  return {};
#endif
}

ExistenceProbe system_existence_probe() {
  return kill_probe;
}

bool is_permission_refusal(int os_error) {
  return os_error == EPERM;
}

}  // namespace updater::detail
