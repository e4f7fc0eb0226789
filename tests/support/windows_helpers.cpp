/*
 * Starts helper programs and owns their process handles, and makes folder links from raw reparse
 * data or, under Wine, through /bin/ln. A helper is looked up beside the running executable,
 * started with a quoted command line and watched through one handle, which release or the
 * destructor closes. Failed Windows calls in the helper code throw with the GetLastError code,
 * whereas a junction or Wine link that cannot be made is reported through false and a reason.
 */
#include "windows_helpers.h"

#include <winioctl.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Goes through UTF-8, so that names outside the narrow code page can still appear in messages.
std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    // Both values count as no handle, since CreateFileW reports failure with INVALID_HANDLE_VALUE
    // and not with null.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The mount-point form of REPARSE_DATA_BUFFER, which only the driver kit's headers declare.
struct MountPointReparseBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  // Name offsets and lengths are in bytes, not characters. Offsets count from PathBuffer, and
  // lengths leave out the terminating null.
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  // Stands for a tail of variable length, so sizes are computed from this member's offset and not
  // from sizeof the struct.
  WCHAR PathBuffer[1];
};

}  // namespace

fs::path helper_program(const std::wstring& name) {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that does not fit is cut and the buffer size returned, so a length equal to the size is
  // a failure too.
  if (length == 0 || length >= buffer.size()) {
    fail("GetModuleFileNameW");
  }
  buffer.resize(length);
  return fs::path(buffer).parent_path() / name;
}

HelperProcess::HelperProcess(const std::wstring& name, const std::vector<std::wstring>& arguments) {
  const fs::path program = helper_program(name);
  std::vector<std::wstring> argv{program.native()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Not const, because CreateProcessW may write into the command line buffer it is given.
  std::wstring line = windows_command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // No handle of the test program is inherited: a helper must hold nothing but what it opens.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &started)) {
    fail("cannot start " + text_of(program));
  }
  // Closing the thread handle does not stop the thread; only the process handle is needed from
  // here on.
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  pid_ = started.dwProcessId;
}

HelperProcess::~HelperProcess() {
  if (process_ != nullptr) {
    if (running()) {
      TerminateProcess(process_, 1);
      // TerminateProcess returns before the process is gone. The wait, at most 10 seconds, lets
      // its open files close before the test goes on to delete them.
      WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
  }
}

bool HelperProcess::running() const {
  // A zero timeout only polls: WAIT_TIMEOUT means the process has not ended. After release the
  // handle is null and the answer is false.
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

bool HelperProcess::wait(std::chrono::milliseconds limit) {
  // Needs the handle, so it has to be called before release.
  return WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

DWORD HelperProcess::exit_code() const {
  DWORD code = 0;
  // This call also succeeds for a running process and then yields STILL_ACTIVE, so wait for the
  // end first.
  if (!GetExitCodeProcess(process_, &code)) {
    fail("GetExitCodeProcess");
  }
  return code;
}

void HelperProcess::release() {
  if (process_ == nullptr) {
    return;
  }
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  // Null makes a second release return at once and tells the destructor that nothing is left to
  // end or close. The stored id stays readable.
  process_ = nullptr;
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool create_junction(const fs::path& link, const fs::path& target, std::string& reason) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    fail("cannot create " + text_of(link));
  }
  // The substitute name is the NT form of the absolute target; the print name is what tools
  // show.
  const std::wstring print_name = fs::absolute(target).make_preferred().native();
  // The NT prefix turns off the usual path clean-up, which is why the name was made absolute with
  // backslashes beforehand.
  const std::wstring substitute_name = L"\\??\\" + print_name;
  // Both names are stored with their nulls. For C:\t the print name has 4 characters and the
  // substitute name 8, so this is (9 + 5) * 2 = 28 bytes.
  const std::size_t name_bytes =
      (substitute_name.size() + 1 + print_name.size() + 1) * sizeof(WCHAR);
  const std::size_t header_bytes = offsetof(MountPointReparseBuffer, PathBuffer);
  std::vector<std::byte> storage(header_bytes + name_bytes);
  auto* data = reinterpret_cast<MountPointReparseBuffer*>(storage.data());
  data->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  // Counts only what follows the first 8 bytes (tag, length, reserved): with a 16-byte header and
  // 28 bytes of names, 16 - 8 + 28 = 36.
  data->ReparseDataLength = static_cast<WORD>(
      header_bytes - offsetof(MountPointReparseBuffer, SubstituteNameOffset) + name_bytes);
  data->SubstituteNameOffset = 0;
  data->SubstituteNameLength = static_cast<WORD>(substitute_name.size() * sizeof(WCHAR));
  // The print name starts just past the substitute name's null, at byte 18 in the same example.
  data->PrintNameOffset = static_cast<WORD>((substitute_name.size() + 1) * sizeof(WCHAR));
  data->PrintNameLength = static_cast<WORD>(print_name.size() * sizeof(WCHAR));
  std::memcpy(data->PathBuffer, substitute_name.c_str(),
              (substitute_name.size() + 1) * sizeof(WCHAR));
  std::memcpy(reinterpret_cast<std::byte*>(data->PathBuffer) + data->PrintNameOffset,
              print_name.c_str(), (print_name.size() + 1) * sizeof(WCHAR));

  // Declared outside the block so that it outlives the handle. The folder is opened without
  // sharing, so it must be closed before RemoveDirectoryW can delete it.
  DWORD error = ERROR_SUCCESS;
  {
    // Backup semantics are required to open a folder at all; the reparse flag opens the folder
    // itself instead of following it.
    Handle folder(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD returned = 0;
    if (folder.get() == INVALID_HANDLE_VALUE) {
      error = GetLastError();
    } else if (!DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, data,
                                static_cast<DWORD>(storage.size()), nullptr, 0, &returned,
                                nullptr)) {
      error = GetLastError();
    }
  }
  if (error == ERROR_SUCCESS) {
    return true;
  }
  // Removes the plain folder made above, so that a failed attempt leaves nothing at `link`.
  RemoveDirectoryW(link.c_str());
  reason =
      "FSCTL_SET_REPARSE_POINT failed: " + std::system_category().message(static_cast<int>(error)) +
      " (error " + std::to_string(error) + ")";
  return false;
}

namespace {

// The Unix name of a Windows path under Wine, or nothing.
std::string unix_name_of(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  // The export exists only under Wine, so on Windows the result is empty.
  if (unix_name == nullptr) {
    return {};
  }
  char* name = unix_name(path.c_str());
  if (name == nullptr) {
    return {};
  }
  std::string text(name);
  // The name was allocated on the process heap and belongs to the caller, hence the copy before it
  // is freed.
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

std::wstring wide_of(const std::string& utf8) {
  // The first call measures and the second fills. As the size is passed explicitly, the length
  // includes no null.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The failure value has every bit set and would pass the flag test, so a missing path must be
  // ruled out first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

// Wine 8 makes no junctions, but shows a Unix symbolic link inside its drive as a folder that is
// a reparse point, as Windows shows a junction: made by /bin/ln, which Wine starts as a Unix
// program. Wine hands out no usable handle of such a process, so the link is waited for.
bool make_wine_folder_link(const std::filesystem::path& target, const std::filesystem::path& link,
                           std::string& reason) {
  const std::string unix_target = unix_name_of(target);
  // The link's folder exists; the link itself not yet, so its name is made from the folder's.
  const std::string unix_folder = unix_name_of(link.parent_path());
  if (unix_target.empty() || unix_folder.empty()) {
    reason = "no Unix names for the paths";
    return false;
  }
  // Z: is where Wine usually maps the Unix root. The arguments are Unix paths, so the link name is
  // joined with a forward slash.
  std::wstring line =
      windows_command_line({L"Z:\\bin\\ln", L"-s", wide_of(unix_target),
                            wide_of(unix_folder) + L"/" + link.filename().native()});
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    reason = "cannot start /bin/ln (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Checks about every 20 ms for up to 15 seconds; the link's appearance is the sole sign of
  // success, since no exit code is read.
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_reparse_point(link)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reason = "/bin/ln made no link";
  return false;
}

}  // namespace test_support
