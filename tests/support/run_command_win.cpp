#include <windows.h>

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "run_command.h"
#include "windows_helpers.h"

namespace test_support {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE* receive() {
    reset();
    return &handle_;
  }
  void reset() {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  HANDLE handle_ = nullptr;
};

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), count, 0, &size)) {
      throw std::runtime_error("InitializeProcThreadAttributeList failed");
    }
  }
  ~AttributeList() { DeleteProcThreadAttributeList(get()); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<char> storage_;
};

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int size = static_cast<int>(utf8.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length == 0) {
    throw std::runtime_error("argument is not UTF-8: " + utf8);
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

// The child splits its command line back into arguments by the C runtime's rules: whitespace
// separates unless quoted, and backslashes are literal except in front of a quote, where each
// pair stands for one backslash and an odd one escapes the quote.
std::wstring quoted_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  // Doubled so that they do not escape the closing quote.
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (const std::wstring& argument : argv) {
    if (!line.empty()) {
      line += L' ';
    }
    line += quoted_argument(argument);
  }
  return line;
}

CommandResult run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    throw std::runtime_error("no command to run");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle output_read;
  Handle output_write;
  if (!CreatePipe(output_read.receive(), output_write.receive(), &inheritable, 0) ||
      !SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  if (input.get() == nullptr) {
    throw std::runtime_error("cannot open NUL");
  }

  // Only these two handles reach the child: were it to inherit the write end of another pipe
  // made at the same time on another thread, that pipe's reader would wait for this child too.
  std::array<HANDLE, 2> inherited{input.get(), output_write.get()};
  AttributeList attributes(1);
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(), sizeof(inherited), nullptr, nullptr)) {
    throw std::runtime_error("UpdateProcThreadAttribute failed");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output_write.get();
  startup.StartupInfo.hStdError = output_write.get();
  startup.lpAttributeList = attributes.get();

  std::vector<std::wstring> wide_argv;
  for (const std::string& argument : argv) {
    wide_argv.push_back(widen(argument));
  }
  std::wstring line = windows_command_line(wide_argv);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &started)) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  // The child holds its own copies; ours would keep the pipe open after the child has ended.
  output_write.reset();
  input.reset();

  CommandResult result;
  std::array<char, 4096> buffer;
  DWORD count = 0;
  while (ReadFile(output_read.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                  nullptr) &&
         count > 0) {
    result.output.append(buffer.data(), count);
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

}  // namespace test_support
