#include <algorithm>

#include "base/extended_path.h"
#include "base/owned_handle_win.h"
#include "base/windows_api.h"
#include "transaction/journal_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr DWORD MAX_READ = DWORD{1} << 30;

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace

JournalFile read_journal_file(const fs::path& path, std::uint64_t limit) {
  JournalFile file;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or a junction at the journal's place itself, never
  // what it leads to, so that its attributes refuse it; backup semantics let a folder open, to be
  // refused by its type like anything else. Sharing only reading: nobody writes while it is read.
  const OwnedHandle<CloseHandle> handle(CreateFileW(
      extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.is_open()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return file;
    }
    fail("cannot open the update journal", path, error);
  }
  // A pipe or a device is not a disk file; a folder and a reparse point are, with their attributes.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    file.state = JournalFileState::not_regular;
    return file;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    fail("cannot examine the update journal", path, GetLastError());
  }
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
      0) {
    file.state = JournalFileState::not_regular;
    return file;
  }
  file.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  if (file.size > limit) {
    file.state = JournalFileState::too_large;
    return file;
  }
  file.text.resize(static_cast<std::size_t>(file.size));
  std::size_t done = 0;
  while (done < file.text.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(file.text.size() - done, MAX_READ));
    DWORD got = 0;
    if (!ReadFile(handle.get(), file.text.data() + done, want, &got, nullptr)) {
      fail("cannot read the update journal", path, GetLastError());
    }
    if (got == 0) {
      break;  // shorter than it was a moment ago: what is there is what is read
    }
    done += got;
  }
  file.text.resize(done);
  file.state = JournalFileState::read;
  return file;
}

}  // namespace updater
