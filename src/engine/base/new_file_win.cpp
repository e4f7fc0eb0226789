/*
 * Creates the file exclusively, writes it in pieces, then flushes and closes it, and deletes it by
 * name when any step after creation failed.
 */
#include <algorithm>

#include "base/extended_path.h"
#include "base/new_file.h"
#include "base/windows_api.h"

namespace updater {

NewFileOutcome write_new_file(const std::filesystem::path& file,
                              std::string_view content) noexcept {
  std::wstring name;
  if (extended_path(file, name)) {
    return NewFileOutcome::failed;
  }
  // CREATE_NEW refuses any name that exists; with FILE_FLAG_OPEN_REPARSE_POINT a link at the
  // name counts as that name, never as the place it leads to.
  const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFileOutcome::name_taken
                                                                       : NewFileOutcome::failed;
  }
  bool good = true;
  for (std::size_t done = 0; good && done < content.size();) {
    // WriteFile takes a 32-bit length, so a piece is at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5 when each write is complete.
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(content.size() - done, DWORD{1} << 30));
    DWORD wrote = 0;
    good = WriteFile(handle, content.data() + done, want, &wrote, nullptr) && wrote > 0;
    done += wrote;
  }
  good = good && FlushFileBuffers(handle);
  // The close runs whatever good holds, and before DeleteFileW, which would be refused while this
  // handle, opened without sharing, is open.
  good = CloseHandle(handle) && good;
  if (!good) {
    DeleteFileW(name.c_str());
    return NewFileOutcome::failed;
  }
  return NewFileOutcome::written;
}

}  // namespace updater
