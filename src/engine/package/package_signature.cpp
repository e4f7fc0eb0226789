/*
 * Reads and writes the detached signature file of a package, computes the package's digests
 * through an open handle, and decides whether the signature holds against the trusted keys. The
 * public check and verify functions funnel into one internal routine, which parses the signature
 * file, picks the candidate keys by id, and only then needs the package's SHA-512 digest. Outcomes
 * of the check travel as a verdict; the verify forms turn a verdict other than good into an
 * exception with a user-facing message. No state is kept between calls, so callers that already
 * hold a digest pass it in.
 */
#include "package/package_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/openssl_handles.h"
#include "base/text.h"
#include "base/update_error.h"
#include "package/package_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The block size sets only the buffer and the number of reads; the digest is the same for any
// value above zero.
constexpr std::size_t DIGEST_BLOCK_SIZE = 1048576;
constexpr std::string_view KEY_ID_LABEL = "key-id ";
constexpr std::string_view SIGNATURE_LABEL = "ed25519-sha512 ";
// Nine digits give at most 999999999, which fits a std::uint32_t, so the parser can add up the
// number without an overflow check.
constexpr std::size_t MAX_VERSION_DIGITS = 9;

// Empties OpenSSL's per-thread error queue before throwing, so that old entries are not taken for
// the cause of a later, unrelated failure.
[[noreturn]] void throw_openssl_error(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("package digest failed in ") + what);
}

// ---- the file format -------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // upper case is not the canonical form and is refused
}

// Decodes exactly `out.size()` bytes from the lowercase hex digits at the start of `text`.
template <std::size_t N>
bool decode_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  // Checked before the loop, which reads up to index 2 * N - 1. Longer text is accepted here; what
  // follows the digits is the caller's to check. On a bad digit `out` may already be partly
  // filled.
  if (text.size() < 2 * N) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    // The first digit is the high half: "a3" gives 10 and 3, so (10 << 4) | 3 = 163.
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return true;
}

template <std::size_t N>
std::string encode_hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * N);
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

// Takes the line `label` + 2N hex digits + LF from the front of `rest`.
template <std::size_t N>
bool take_hex_line(std::string_view& rest, std::string_view label,
                   std::array<std::uint8_t, N>& out) {
  const std::size_t size = label.size() + 2 * N + 1;
  // The size test comes first because it keeps rest[size - 1] in range. `rest` moves on only after
  // the whole line has passed, so a refused line leaves it as it was.
  if (rest.size() < size || !rest.starts_with(label) || rest[size - 1] != '\n' ||
      !decode_hex(rest.substr(label.size()), out)) {
    return false;
  }
  rest.remove_prefix(size);
  return true;
}

std::string header_line(std::uint32_t version) {
  return std::string(SIGNATURE_MAGIC) + std::to_string(version) + "\n";
}

// ---- reading the files -----------------------------------------------------------------------

// Up to MAX_SIGNATURE_FILE_SIZE + 1 bytes of the signature file, or nothing when there is none.
// Something at the path that is not a regular file reads as no bytes, which is malformed; its
// type is judged on the opened handle, so a FIFO put there after the look at the name is opened
// without waiting and refused all the same.
std::optional<std::string> read_signature_bytes(const fs::path& file) {
  // status follows links, so a link whose target is gone counts as no signature file. Failures
  // other than "not found" are thrown instead of being reported as missing.
  if (!fs::exists(fs::status(file))) {
    return std::nullopt;
  }
  const ReadOnlyFile in(file, "package signature");
  if (!in.regular()) {
    return std::string();
  }
  std::string bytes(MAX_SIGNATURE_FILE_SIZE + 1, '\0');
  // The string must shrink to the bytes actually read, because the parser compares its exact
  // length with the version 1 size.
  bytes.resize(in.read_at(0, bytes.data(), bytes.size()));
  return bytes;
}

std::string file_name_text(const fs::path& path) {
  return utf8_of(path.filename());
}

// ---- the package's digests -------------------------------------------------------------------

openssl::DigestContext started_digest(const EVP_MD* kind) {
  openssl::DigestContext context(EVP_MD_CTX_new());
  if (!context) {
    throw_openssl_error("EVP_MD_CTX_new");
  }
  // The handle already owns the context here, so a throw from a failed start still frees it.
  if (EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
    throw_openssl_error("EVP_DigestInit_ex");
  }
  return context;
}

// Reads the whole package through its handle, block by block, into every one of `contexts`.
void digest_content(const ReadOnlyFile& package, std::initializer_list<EVP_MD_CTX*> contexts) {
  std::vector<char> block(DIGEST_BLOCK_SIZE);
  // The offset advances by what was read, not by the block size, so a short read leaves no gap;
  // only a read of 0 bytes ends the loop. An empty package thus gives the digest of no data.
  for (std::uint64_t offset = 0;;) {
    const std::size_t got = package.read_at(offset, block.data(), block.size());
    if (got == 0) {
      break;
    }
    for (EVP_MD_CTX* context : contexts) {
      if (EVP_DigestUpdate(context, block.data(), got) != 1) {
        throw_openssl_error("EVP_DigestUpdate");
      }
    }
    offset += got;
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> finished_digest(EVP_MD_CTX* context) {
  std::array<std::uint8_t, N> digest{};
  unsigned int length = 0;
  // N must be the algorithm's digest size, 64 for SHA-512 and 32 for SHA-256: OpenSSL writes by
  // algorithm and is not told how large the array is.
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    throw_openssl_error("EVP_DigestFinal_ex");
  }
  return digest;
}

// The check, with the package's digest read now unless it has been read already.
SignatureCheck checked_signature(const PackageFile& package,
                                 const std::optional<Sha512Digest>& digest,
                                 const TrustedKeys& trusted) {
  SignatureCheck check;
  const std::optional<std::string> bytes = read_signature_bytes(signature_path(package.path()));
  if (!bytes) {
    check.verdict = SignatureVerdict::missing;
    return check;
  }
  const ParsedSignatureFile parsed = parse_signature_file(*bytes);
  // Copied before the status is looked at, so the version is also reported for a file whose first
  // line is good but whose other lines are malformed.
  check.version = parsed.version;
  if (parsed.status == SignatureFileStatus::unsupported_version) {
    check.verdict = SignatureVerdict::unsupported_version;
    return check;
  }
  if (parsed.status != SignatureFileStatus::ok) {
    check.verdict = SignatureVerdict::malformed;
    return check;
  }
  // Set before the key lookup, since the message for an untrusted key quotes this id.
  check.key_id = key_id_text(parsed.signature.key_id);

  // Ids need not be unique: every trusted key with the named id is tried.
  std::vector<const TrustedKey*> candidates;
  for (const TrustedKey& key : trusted.keys()) {
    if (key.id == parsed.signature.key_id) {
      candidates.push_back(&key);
    }
  }
  // Leaving here spares reading the whole package when no key could verify it anyway.
  if (candidates.empty()) {
    check.verdict = SignatureVerdict::untrusted_key;
    return check;
  }
  const std::string message = signed_message(digest ? *digest : package_digest(package));
  // Mismatch stands unless a candidate verifies; one success is enough, and failures of other keys
  // with the same id do not matter.
  check.verdict = SignatureVerdict::mismatch;
  for (const TrustedKey* key : candidates) {
    if (ed25519_verify(key->public_key, message, parsed.signature.signature)) {
      check.verdict = SignatureVerdict::good;
      break;
    }
  }
  return check;
}

}  // namespace

ParsedSignatureFile parse_signature_file(std::string_view bytes) {
  ParsedSignatureFile parsed;
  bytes = bytes.substr(0, MAX_SIGNATURE_FILE_SIZE + 1);
  // The status starts as malformed, so each early return that does not set another one reports
  // exactly that.
  if (!bytes.starts_with(SIGNATURE_MAGIC)) {
    return parsed;
  }
  std::string_view rest = bytes.substr(SIGNATURE_MAGIC.size());
  std::size_t digits = 0;
  // The loop may count one digit more than allowed, so that a ten-digit number such as
  // "1234567890" stops at 10 and is refused below instead of being cut to nine.
  while (digits < rest.size() && digits <= MAX_VERSION_DIGITS && rest[digits] >= '0' &&
         rest[digits] <= '9') {
    ++digits;
  }
  // The order matters: `digits == 0` guards rest[0] against empty text, and `digits ==
  // rest.size()` guards rest[digits]. Both "0" and "01" are refused by their leading zero.
  if (digits == 0 || digits > MAX_VERSION_DIGITS || rest[0] == '0' || digits == rest.size() ||
      rest[digits] != '\n') {
    return parsed;
  }
  std::uint32_t version = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    version = version * 10 + static_cast<std::uint32_t>(rest[i] - '0');
  }
  parsed.version = version;
  // Decided before the total size is tested, because another version's file may have a different
  // length and must not read as malformed.
  if (version != SIGNATURE_VERSION) {
    parsed.status = SignatureFileStatus::unsupported_version;
    return parsed;
  }
  rest.remove_prefix(digits + 1);
  PackageSignature signature;
  // The three lines add up to 26 + 24 + 144 = 194 bytes. The result goes into a local first, so a
  // file that fails at its last line hands out no half-filled signature.
  if (bytes.size() != SIGNATURE_FILE_SIZE_V1 ||
      !take_hex_line(rest, KEY_ID_LABEL, signature.key_id) ||
      !take_hex_line(rest, SIGNATURE_LABEL, signature.signature) || !rest.empty()) {
    return parsed;
  }
  parsed.status = SignatureFileStatus::ok;
  parsed.signature = signature;
  return parsed;
}

// Must stay the exact counterpart of parse_signature_file: same labels, lowercase digits, and an
// LF after the last line too.
std::string signature_file_text(const PackageSignature& signature) {
  return header_line(SIGNATURE_VERSION) + std::string(KEY_ID_LABEL) + encode_hex(signature.key_id) +
         "\n" + std::string(SIGNATURE_LABEL) + encode_hex(signature.signature) + "\n";
}

fs::path signature_path(const fs::path& package) {
  fs::path path = package;
  // Appends to the name itself and keeps the extension: "a.zip" becomes "a.zip.sig", not "a.sig".
  path += ".sig";
  return path;
}

Sha512Digest package_digest(const ReadOnlyFile& package) {
  const openssl::DigestContext sha512 = started_digest(EVP_sha512());
  digest_content(package, {sha512.get()});
  return finished_digest<64>(sha512.get());
}

std::string package_sha256(const ReadOnlyFile& package) {
  const openssl::DigestContext sha256 = started_digest(EVP_sha256());
  digest_content(package, {sha256.get()});
  return encode_hex(finished_digest<32>(sha256.get()));
}

// Both contexts are fed the same blocks in one pass, so the two digests describe the same bytes.
PackageDigests package_digests(const ReadOnlyFile& package) {
  const openssl::DigestContext sha512 = started_digest(EVP_sha512());
  const openssl::DigestContext sha256 = started_digest(EVP_sha256());
  digest_content(package, {sha512.get(), sha256.get()});
  return {finished_digest<64>(sha512.get()), encode_hex(finished_digest<32>(sha256.get()))};
}

Sha512Digest package_digest(const fs::path& package) {
  return package_digest(PackageFile(package));
}

// The digest goes in as 64 raw bytes, not hex, making 26 + 64 = 90 bytes. The length is passed
// explicitly because a digest may contain zero bytes. Any change here invalidates existing
// signatures.
std::string signed_message(const Sha512Digest& digest) {
  std::string message = header_line(SIGNATURE_VERSION);
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return message;
}

bool ed25519_verify(const PublicKeyBytes& public_key, std::string_view message,
                    const SignatureBytes& signature) {
  const openssl::Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const openssl::DigestContext context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest type is given and the message is passed in a single
  // call. The && chain stops at the first failure, and a key that cannot be built therefore also
  // reads as false.
  const bool good =
      key && context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A rejected signature can leave entries in OpenSSL's error queue, though here it is an ordinary
  // answer.
  ERR_clear_error();
  return good;
}

SignatureCheck check_package_signature(const fs::path& package, const TrustedKeys& trusted) {
  // Opened first, so that a missing package fails as it always has.
  return check_package_signature(PackageFile(package), trusted);
}

SignatureCheck check_package_signature(const PackageFile& package, const TrustedKeys& trusted) {
  return checked_signature(package, std::nullopt, trusted);
}

// `digest` is used as given, so it must have been read through this same `package`.
SignatureCheck check_package_signature(const PackageFile& package, const Sha512Digest& digest,
                                       const TrustedKeys& trusted) {
  return checked_signature(package, digest, trusted);
}

// The check must not have ended in good: that case leaves the switch and reaches the logic_error.
// Messages show file names without their folders.
std::string signature_refusal_message(const SignatureCheck& check, const fs::path& package) {
  switch (check.verdict) {
    case SignatureVerdict::good:
      break;
    case SignatureVerdict::missing:
      return "更新包缺少签名文件：" + file_name_text(signature_path(package));
    case SignatureVerdict::malformed:
      return "更新包签名文件已损坏：" + file_name_text(signature_path(package));
    case SignatureVerdict::unsupported_version:
      return "不支持的更新包签名格式版本：" + std::to_string(check.version);
    case SignatureVerdict::untrusted_key:
      return "更新包签名所用的密钥不受信任：" + check.key_id;
    case SignatureVerdict::mismatch:
      return "更新包签名校验失败：" + file_name_text(package);
  }
  throw std::logic_error("signature_refusal_message: the signature is good");
}

// Returning normally means the signature is good; platform errors from reading the files pass
// through unchanged.
void verify_package_signature(const PackageFile& package, const TrustedKeys& trusted) {
  const SignatureCheck check = check_package_signature(package, trusted);
  if (check.verdict != SignatureVerdict::good) {
    throw UpdateApplyError(signature_refusal_message(check, package.path()));
  }
}

void verify_package_signature(const PackageFile& package, const Sha512Digest& digest,
                              const TrustedKeys& trusted) {
  const SignatureCheck check = check_package_signature(package, digest, trusted);
  if (check.verdict != SignatureVerdict::good) {
    throw UpdateApplyError(signature_refusal_message(check, package.path()));
  }
}

}  // namespace updater
