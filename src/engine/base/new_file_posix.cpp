/*
 * Creates the file exclusively, writes until all bytes are taken, then flushes and closes, and
 * unlinks it when any step after creation failed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/new_file.h"

namespace updater {

NewFileOutcome write_new_file(const std::filesystem::path& file,
                              std::string_view content) noexcept {
  // O_EXCL refuses any name that exists, a link included; O_NOFOLLOW says so once more.
  const int descriptor =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    return errno == EEXIST || errno == ELOOP ? NewFileOutcome::name_taken : NewFileOutcome::failed;
  }
  bool good = true;
  for (std::size_t done = 0; good && done < content.size();) {
    const ssize_t wrote = ::write(descriptor, content.data() + done, content.size() - done);
    // A signal that came before any byte was written leaves done unchanged, so the same range is
    // tried again.
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    good = wrote > 0;
    done += good ? static_cast<std::size_t>(wrote) : 0;
  }
  good = good && ::fsync(descriptor) == 0;
  // The close stands first so that the descriptor is released even after a failed write.
  good = ::close(descriptor) == 0 && good;
  if (!good) {
    ::unlink(file.c_str());
    return NewFileOutcome::failed;
  }
  return NewFileOutcome::written;
}

}  // namespace updater
