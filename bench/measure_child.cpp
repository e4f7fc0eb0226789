// Runs a command and appends its wall time, peak memory and CPU times to a file:
//   measure_child RESULT_FILE PROGRAM [ARG...]
// appends "WALL_SECONDS PEAK_KIB USER_SECONDS SYSTEM_SECONDS" as one line. The peak is the
// largest resident set of the command or of any process it waited for (the rusage that wait4
// reports), which for a shell pipeline is its largest single process. Standard input, output
// and error pass through; the exit status is the command's own (128 + signal when killed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double seconds_of(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RESULT_FILE PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "measure_child: fork failed: %s\n", std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "measure_child: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "measure_child: wait4 failed: %s\n", std::strerror(errno));
      return 127;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  std::FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) {
    std::fprintf(stderr, "measure_child: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  std::fprintf(out, "%.6f %ld %.3f %.3f\n", wall.count(), usage.ru_maxrss,
               seconds_of(usage.ru_utime), seconds_of(usage.ru_stime));
  std::fclose(out);
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
