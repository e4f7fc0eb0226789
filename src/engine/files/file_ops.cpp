#include "files/file_ops.h"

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

#include "base/openssl_handles.h"
#include "base/remove_file.h"
#include "files/file_ops_platform.h"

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

// ---- Renaming over a target ----------------------------------------------------------------

[[noreturn]] void throw_rename_error(const fs::path& source, const fs::path& target,
                                     const std::error_code& error) {
  throw fs::filesystem_error("cannot replace file", source, target, error);
}

constexpr double LOCK_WAIT_SECONDS = 60.0;
thread_local const double* lock_wait_override = nullptr;

double seconds_now() {
  // A monotonic clock, so that setting the system clock neither cuts the wait short nor
  // stretches it without end.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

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
  openssl::DigestContext context_;
};

Sha256Stream::Sha256Stream() : digest_(std::make_unique<Sha256>()) {}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  digest_->update(bytes.data(), bytes.size());
}

std::string Sha256Stream::hex_digest() {
  return digest_->hex_digest();
}

void Sha256Stream::reset() {
  digest_ = std::make_unique<Sha256>();
}

std::string sha256_file(const fs::path& path) {
  detail::SequentialReader file(path, "hashing");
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

std::string sha256_bytes(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex_digest();
}

namespace {

// Makes `attempt` until it succeeds or `timeout` seconds (at least 1) have passed, waiting out
// what is_transient_lock takes for a lock on `target`. Raises FileInUseError with `what` when
// the time ran out on a file that another process holds, and what `fail` makes of the error
// otherwise.
template <typename Attempt, typename Fail>
void retry_while_locked(const char* what, const fs::path& target, const fs::path& other,
                        double timeout, Attempt attempt, Fail fail) {
  // std::max keeps its first argument when `timeout` is not a number.
  const double deadline = seconds_now() + std::max(1.0, timeout);
  std::error_code last_error;
  bool attempted = false;
  while (seconds_now() < deadline) {
    attempted = true;
    const std::error_code error = attempt();
    if (!error) {
      return;
    }
    if (!detail::is_transient_lock(error, target)) {
      fail(error);
    }
    // A file of a process that has just exited, or one a scanner holds, is released shortly.
    last_error = error;
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  if (last_error) {
    if (detail::is_held_by_another_process(last_error)) {
      throw FileInUseError(what, target, other, last_error);
    }
    fail(last_error);
  }
  if (!attempted) {
    const std::error_code error = attempt();
    if (error) {
      fail(error);
    }
  }
}

}  // namespace

double lock_wait_seconds() noexcept {
  return lock_wait_override ? *lock_wait_override : LOCK_WAIT_SECONDS;
}

FileInUseError::FileInUseError(const std::string& what, const fs::path& held, const fs::path& other,
                               std::error_code error)
    : fs::filesystem_error(what, held, other, error), held_(held) {}

void replace_with_retry(const fs::path& source, const fs::path& target, double timeout) {
  retry_while_locked(
      "cannot replace file", target, source, timeout,
      [&] { return detail::rename_over_read_only(source, target); },
      [&](const std::error_code& error) { throw_rename_error(source, target, error); });
}

void remove_with_retry(const fs::path& target, double timeout) {
  retry_while_locked(
      "cannot delete file", target, fs::path(), timeout, [&] { return remove_file(target); },
      [&](const std::error_code& error) {
        throw fs::filesystem_error("cannot delete file", target, error);
      });
}

namespace detail {

LockWaitOverride::LockWaitOverride(double seconds)
    : seconds_(seconds), previous_(lock_wait_override) {
  lock_wait_override = &seconds_;
}

LockWaitOverride::~LockWaitOverride() {
  lock_wait_override = previous_;
}

}  // namespace detail

}  // namespace updater
