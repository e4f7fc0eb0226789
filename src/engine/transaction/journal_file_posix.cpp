#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "transaction/journal_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() { ::close(descriptor_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, last_os_error());
}

}  // namespace

JournalFile read_journal_file(const fs::path& path, std::uint64_t limit) {
  JournalFile file;
  // O_NOFOLLOW refuses a symbolic link at the journal's place (ELOOP), wherever it leads; with
  // O_NONBLOCK, a FIFO without a writer opens at once instead of waiting for one.
  const int descriptor =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return file;
    }
    if (errno == ELOOP) {
      file.state = JournalFileState::not_regular;
      return file;
    }
    fail("cannot open the update journal", path);
  }
  const Descriptor owned(descriptor);
  struct stat status {};
  if (::fstat(owned.get(), &status) != 0) {
    fail("cannot examine the update journal", path);
  }
  if (!S_ISREG(status.st_mode)) {
    file.state = JournalFileState::not_regular;
    return file;
  }
  file.size = static_cast<std::uint64_t>(status.st_size);
  if (file.size > limit) {
    file.state = JournalFileState::too_large;
    return file;
  }
  file.text.resize(static_cast<std::size_t>(file.size));
  std::size_t done = 0;
  while (done < file.text.size()) {
    const ssize_t got = ::read(owned.get(), file.text.data() + done, file.text.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      fail("cannot read the update journal", path);
    }
    if (got == 0) {
      break;  // shorter than it was a moment ago: what is there is what is read
    }
    done += static_cast<std::size_t>(got);
  }
  file.text.resize(done);
  file.state = JournalFileState::read;
  return file;
}

}  // namespace updater
