// A Win32 handle that its owner closes when it goes, with the call that its kind of handle needs:
// CloseHandle for a file or folder, FindClose for a search.
#pragma once

#include "base/windows_api.h"

namespace updater {

template <BOOL(WINAPI* Close)(HANDLE)>
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      Close(handle_);
    }
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now, so that a failed close (for a file written, a failed final flush) reaches the
  // caller; the object then holds nothing.
  bool close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return Close(handle) != 0;
  }

 private:
  HANDLE handle_;
};

}  // namespace updater
