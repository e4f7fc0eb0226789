#include "file_ops.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min, std::max and numeric_limits<>::max usable
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t HASH_BLOCK_SIZE = 1048576;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(250);

// Page-aligned: the kernel copies a read into a misaligned 1 MiB buffer markedly slower, enough
// to make the digest slower than the openssl command line tool.
struct alignas(4096) HashBlock {
  unsigned char bytes[HASH_BLOCK_SIZE];
};

// ---- Reading a file as bytes ---------------------------------------------------------------

#ifdef _WIN32

std::error_code last_os_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

class InputFile {
 public:
  explicit InputFile(const fs::path& path) : path_(path) {
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      throw fs::filesystem_error("cannot open file for hashing", path_, last_os_error());
    }
  }
  ~InputFile() { CloseHandle(handle_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The number of bytes read into `buffer`; 0 at the end of the file.
  std::size_t read(unsigned char* buffer, std::size_t capacity) {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
      throw fs::filesystem_error("cannot read file for hashing", path_, last_os_error());
    }
    return got;
  }

 private:
  fs::path path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

#else

std::error_code errno_error() {
  return std::error_code(errno, std::generic_category());
}

class InputFile {
 public:
  explicit InputFile(const fs::path& path) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      throw fs::filesystem_error("cannot open file for hashing", path_, errno_error());
    }
    // Only a hint for the kernel's read-ahead; a refusal changes nothing but speed.
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The number of bytes read into `buffer`; 0 at the end of the file.
  std::size_t read(unsigned char* buffer, std::size_t capacity) {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, capacity);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) {
        throw fs::filesystem_error("cannot read file for hashing", path_, errno_error());
      }
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

#endif

// ---- SHA-256 through OpenSSL ---------------------------------------------------------------

[[noreturn]] void throw_openssl_error(const char* what) {
  std::string message = std::string("SHA-256 digest failed in ") + what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) {
      throw_openssl_error("EVP_MD_CTX_new");
    }
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw_openssl_error("EVP_DigestInit_ex");
    }
  }

  void update(const unsigned char* data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
      throw_openssl_error("EVP_DigestUpdate");
    }
  }

  std::string hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
      throw_openssl_error("EVP_DigestFinal_ex");
    }
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      text += hex_digits[digest[i] >> 4];
      text += hex_digits[digest[i] & 0x0f];
    }
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// ---- Renaming over a target ----------------------------------------------------------------

#ifdef _WIN32

std::error_code rename_over(const fs::path& source, const fs::path& target) noexcept {
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return last_os_error();
}

// Windows reports a file that another process holds open or locked with these.
bool is_permission_error(const std::error_code& error) {
  if (error.category() != std::system_category()) {
    return false;
  }
  switch (error.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return true;
    default:
      return false;
  }
}

#else

std::error_code rename_over(const fs::path& source, const fs::path& target) noexcept {
  if (::rename(source.c_str(), target.c_str()) == 0) {
    return {};
  }
  return errno_error();
}

bool is_permission_error(const std::error_code& error) {
  return error.category() == std::generic_category() &&
         (error.value() == EACCES || error.value() == EPERM);
}

#endif

[[noreturn]] void throw_rename_error(const fs::path& source, const fs::path& target,
                                     const std::error_code& error) {
  throw fs::filesystem_error("cannot replace file", source, target, error);
}

double seconds_now() {
  // A monotonic clock, so that setting the system clock neither cuts the wait short nor
  // stretches it without end.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  InputFile file(path);
  Sha256 digest;
  // One buffer for the whole file, left uninitialised: every byte used was just read into it.
  const std::unique_ptr<HashBlock> block(new HashBlock);
  for (;;) {
    const std::size_t got = file.read(block->bytes, HASH_BLOCK_SIZE);
    if (got == 0) {
      break;
    }
    digest.update(block->bytes, got);
  }
  return digest.hex_digest();
}

void replace_with_retry(const fs::path& source, const fs::path& target, double timeout) {
  // std::max keeps its first argument when `timeout` is not a number.
  const double deadline = seconds_now() + std::max(1.0, timeout);
  std::error_code last_error;
  bool attempted = false;
  while (seconds_now() < deadline) {
    attempted = true;
    const std::error_code error = rename_over(source, target);
    if (!error) {
      return;
    }
    if (!is_permission_error(error)) {
      throw_rename_error(source, target, error);
    }
    // A file of a process that has just exited, or one a scanner holds, is released shortly.
    last_error = error;
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  if (last_error) {
    throw_rename_error(source, target, last_error);
  }
  if (!attempted) {
    const std::error_code error = rename_over(source, target);
    if (error) {
      throw_rename_error(source, target, error);
    }
  }
}

}  // namespace updater
