#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/durable_files.h"
#include "base/os_error.h"
#include "base/volume_paths.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A descriptor opened only to flush, closed when the object goes.
class FlushHandle {
 public:
  FlushHandle(const fs::path& path, int flags) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      throw fs::filesystem_error("cannot open to write through to the disk", path, last_os_error());
    }
  }
  ~FlushHandle() { ::close(fd_); }
  FlushHandle(const FlushHandle&) = delete;
  FlushHandle& operator=(const FlushHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

void check(int result, const char* what, const fs::path& path) {
  if (result != 0) {
    throw fs::filesystem_error(what, path, last_os_error());
  }
}

}  // namespace

void flush_file(const fs::path& file) {
  const FlushHandle handle(file, O_NOFOLLOW);
  check(::fsync(handle.get()), "cannot write file through to the disk", file);
}

void flush_folder(const fs::path& folder) {
  const FlushHandle handle(folder, O_DIRECTORY);
  check(::fsync(handle.get()), "cannot write folder through to the disk", folder);
}

std::error_code rename_written_through(const fs::path& source, const fs::path& target) noexcept {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return last_os_error();
  }
  try {
    flush_folder(target.parent_path());
  } catch (...) {
    // The rename stands; see the header.
  }
  return {};
}

void begin_write_back(const fs::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

// Folder by folder, not the whole volume: the first flush commits the file system's journal with
// every entry in it, the others then find theirs committed, and nothing else on the volume (the
// dirty files of other programs) is waited for.
void flush_folders(const std::set<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    flush_folder(folder);
  }
}

void flush_files(const std::vector<fs::path>& files) {
  flush_files_and_folders(files, {});
}

// The commit of the file system's journal that the volume's flush ends with carries every
// folder's entries; a flush of each folder after it would only wait for the disk again, once per
// folder.
void flush_files_and_folders(const std::vector<fs::path>& files,
                             const std::set<fs::path>& folders) {
  if (files.empty() && folders.empty()) {
    return;
  }
  // One pass over a volume writes every dirty file once, in the order the disk likes, and commits
  // the file system's journal once instead of once per file. Backups copied to another volume
  // (the backup folder mounted elsewhere) lie on a volume of their own, which needs its own pass.
  for (const VolumePath& one : one_path_per_volume(files, folders)) {
    const FlushHandle handle(one.path, one.folder ? O_DIRECTORY : O_NOFOLLOW);
    check(::syncfs(handle.get()), "cannot write the volume through to the disk", one.path);
  }
}

}  // namespace updater
