// Runs a list of file-system operations and prints one line per operation: "<op>: ok" or
// "<op>: error <errno> <text>". Operations are separated by "--" on the command line, e.g.
//   fs_probe mkdir /tmp/a -- rename /tmp/a /tmp/b
// It keeps going after a failure, so that a caller can see exactly which call of a sequence was
// made to fail and that the others went through. The raw operations make one call each (plus a
// close where a descriptor is opened); the fs_* operations go through std::filesystem and the
// stream operations through the C and C++ libraries, the way the engine reaches the disk.
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Fails with the current errno when `result` is negative.
void check(long result) {
  if (result < 0) {
    throw std::system_error(errno, std::generic_category());
  }
}

// Opens `path` for writing, runs `use` on the descriptor and closes it.
void with_write_fd(const std::string& path, const std::function<void(int)>& use) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd);
  try {
    use(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  check(::close(fd));
}

void write_all(int fd, const std::string& text) {
  check(::write(fd, text.data(), text.size()));
}

struct Operation {
  size_t arity;
  std::function<void(const Args&)> run;
};

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"cd", {1, [](const Args& a) { check(::chdir(a[0].c_str())); }}},
      {"mkdir", {1, [](const Args& a) { check(::mkdir(a[0].c_str(), 0755)); }}},
      {"mkdirat", {1, [](const Args& a) { check(::mkdirat(AT_FDCWD, a[0].c_str(), 0755)); }}},
      {"rmdir", {1, [](const Args& a) { check(::rmdir(a[0].c_str())); }}},
      {"unlink", {1, [](const Args& a) { check(::unlink(a[0].c_str())); }}},
      {"unlinkat", {1, [](const Args& a) { check(::unlinkat(AT_FDCWD, a[0].c_str(), 0)); }}},
      {"remove", {1, [](const Args& a) { check(::remove(a[0].c_str())); }}},
      {"rename", {2, [](const Args& a) { check(::rename(a[0].c_str(), a[1].c_str())); }}},
      {"renameat",
       {2,
        [](const Args& a) { check(::renameat(AT_FDCWD, a[0].c_str(), AT_FDCWD, a[1].c_str())); }}},
      {"renameat2",
       {2,
        [](const Args& a) {
          check(::renameat2(AT_FDCWD, a[0].c_str(), AT_FDCWD, a[1].c_str(), 0));
        }}},
      {"chmod", {1, [](const Args& a) { check(::chmod(a[0].c_str(), 0600)); }}},
      {"truncate", {1, [](const Args& a) { check(::truncate(a[0].c_str(), 0)); }}},
      {"utimensat",
       {1, [](const Args& a) { check(::utimensat(AT_FDCWD, a[0].c_str(), nullptr, 0)); }}},
      {"open",
       {1,
        [](const Args& a) {
          const int fd = ::open(a[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          check(fd);
          ::close(fd);
        }}},
      {"openat",
       {1,
        [](const Args& a) {
          const int fd = ::openat(AT_FDCWD, a[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          check(fd);
          ::close(fd);
        }}},
      {"creat",
       {1,
        [](const Args& a) {
          const int fd = ::creat(a[0].c_str(), 0644);
          check(fd);
          ::close(fd);
        }}},
      // Reads only: never a point of failure.
      {"read",
       {1,
        [](const Args& a) {
          const int fd = ::open(a[0].c_str(), O_RDONLY);
          check(fd);
          char buffer[64];
          const ssize_t count = ::read(fd, buffer, sizeof buffer);
          ::close(fd);
          check(count);
        }}},
      // Opens for writing, then writes: the open and the write are two points of failure.
      {"write",
       {2, [](const Args& a) { with_write_fd(a[0], [&](int fd) { write_all(fd, a[1]); }); }}},
      {"writev",
       {2,
        [](const Args& a) {
          with_write_fd(a[0], [&](int fd) {
            iovec part{const_cast<char*>(a[1].data()), a[1].size()};
            check(::writev(fd, &part, 1));
          });
        }}},
      {"pwrite",
       {2,
        [](const Args& a) {
          with_write_fd(a[0], [&](int fd) { check(::pwrite(fd, a[1].data(), a[1].size(), 0)); });
        }}},
      {"ftruncate",
       {1, [](const Args& a) { with_write_fd(a[0], [](int fd) { check(::ftruncate(fd, 0)); }); }}},
      {"fchmod",
       {1, [](const Args& a) { with_write_fd(a[0], [](int fd) { check(::fchmod(fd, 0600)); }); }}},
      {"futimens",
       {1,
        [](const Args& a) {
          with_write_fd(a[0], [](int fd) { check(::futimens(fd, nullptr)); });
        }}},
      // Writes into a pipe through a descriptor that dup() gives the lowest free number, which a
      // file closed just before may have had.
      {"pipe",
       {1,
        [](const Args& a) {
          int ends[2];
          check(::pipe(ends));
          // Keeps a reader (a pipe without one would raise SIGPIPE) while freeing the lowest
          // number for the writer.
          const int reader = ::dup(ends[0]);
          ::close(ends[0]);
          const int writer = ::dup(ends[1]);
          const ssize_t written = writer < 0 ? -1 : ::write(writer, a[0].data(), a[0].size());
          const int saved = errno;
          ::close(writer);
          ::close(ends[1]);
          ::close(reader);
          errno = saved;
          check(written);
        }}},
      // Copies the first file into the second through the kernel: open, then the copy call.
      {"sendfile",
       {2,
        [](const Args& a) {
          const int in = ::open(a[0].c_str(), O_RDONLY);
          check(in);
          struct stat info {};
          ::fstat(in, &info);
          try {
            with_write_fd(a[1], [&](int out) {
              check(::sendfile(out, in, nullptr, static_cast<size_t>(info.st_size)));
            });
          } catch (...) {
            ::close(in);
            throw;
          }
          ::close(in);
        }}},
      {"copy_file_range",
       {2,
        [](const Args& a) {
          const int in = ::open(a[0].c_str(), O_RDONLY);
          check(in);
          struct stat info {};
          ::fstat(in, &info);
          try {
            with_write_fd(a[1], [&](int out) {
              check(::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(info.st_size),
                                      0));
            });
          } catch (...) {
            ::close(in);
            throw;
          }
          ::close(in);
        }}},
      {"fopen",
       {2,
        [](const Args& a) {
          FILE* file = ::fopen(a[0].c_str(), "wb");
          if (file == nullptr) {
            check(-1);
          }
          const size_t written = ::fwrite(a[1].data(), 1, a[1].size(), file);
          const int saved = errno;
          const int closed = ::fclose(file);
          if (written != a[1].size()) {
            errno = saved;
            check(-1);
          }
          check(closed);
        }}},
      {"ofstream",
       {2,
        [](const Args& a) {
          errno = 0;
          std::ofstream out(a[0], std::ios::binary | std::ios::trunc);
          if (!out) {
            check(-1);
          }
          out.write(a[1].data(), static_cast<std::streamsize>(a[1].size()));
          out.close();
          if (!out) {
            check(-1);
          }
        }}},
      {"fs_copy",
       {2, [](const Args& a) { fs::copy_file(a[0], a[1], fs::copy_options::overwrite_existing); }}},
      {"fs_mkdirs", {1, [](const Args& a) { fs::create_directories(a[0]); }}},
      {"fs_rename", {2, [](const Args& a) { fs::rename(a[0], a[1]); }}},
      {"fs_remove", {1, [](const Args& a) { fs::remove(a[0]); }}},
      {"fs_remove_all", {1, [](const Args& a) { fs::remove_all(a[0]); }}},
      {"fs_permissions",
       {1,
        [](const Args& a) {
          fs::permissions(a[0], fs::perms::owner_read | fs::perms::owner_write);
        }}},
      {"fs_touch",
       {1,
        [](const Args& a) {
          fs::last_write_time(a[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
        }}},
  };
  return table;
}

int error_of(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code().value();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Args> steps(1);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      steps.emplace_back();
    } else {
      steps.back().push_back(argv[i]);
    }
  }
  for (const Args& step : steps) {
    if (step.empty()) {
      continue;
    }
    const auto found = operations().find(step[0]);
    if (found == operations().end() || step.size() != found->second.arity + 1) {
      std::cerr << "fs_probe: bad operation: " << step[0] << '\n';
      return 2;
    }
    const Args args(step.begin() + 1, step.end());
    try {
      found->second.run(args);
      std::cout << step[0] << ": ok\n";
    } catch (const std::exception& error) {
      const int code = error_of(error);
      std::cout << step[0] << ": error " << code << ' ' << std::strerror(code) << '\n';
    }
  }
  return 0;
}
