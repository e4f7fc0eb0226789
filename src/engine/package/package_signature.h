// The detached signature of a delta package, `<package>.sig`, and its check against the trusted
// keys.
//
// Signature file, version 1: exactly three lines of ASCII, each ended by one LF, 194 bytes:
//
//   varnel-update-signature 1
//   key-id <16 lowercase hex digits: the signing key's id, see key_id_of>
//   ed25519-sha512 <128 lowercase hex digits: the 64-byte Ed25519 signature>
//
// The signed message is the first line, LF included (26 bytes), followed by the 64-byte SHA-512
// digest of the whole package file. The first line carries the format version: a reader takes
// "varnel-update-signature " followed by a version number (1 to 9 decimal digits, no leading
// zero) and an LF; a version it does not know is refused as unsupported, everything after the
// first line belongs to the version. Nothing else is accepted: no CR, no blank, no upper-case
// digits, no further bytes. A reader reads at most MAX_SIGNATURE_FILE_SIZE + 1 bytes.
//
// What a signature does not say: which installation the package is for, or until when it is
// good. The manifest's `baseVersionCode` says the first, and a package with -1 there installs
// onto any version; signed, it stays valid for ever, so whoever keeps a copy can replay it onto a
// newer installation and take that back to the package's release. make-delta therefore signs such
// a package only when asked to (--allow-any-base); a package for one base version can be replayed
// only onto that version, which it would update anyway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "package/package_file.h"
#include "package/trusted_keys.h"

namespace updater {

using SignatureBytes = std::array<std::uint8_t, 64>;
using Sha512Digest = std::array<std::uint8_t, 64>;

inline constexpr std::string_view SIGNATURE_MAGIC = "varnel-update-signature ";
inline constexpr std::uint32_t SIGNATURE_VERSION = 1;
inline constexpr std::size_t SIGNATURE_FILE_SIZE_V1 = 194;
// No signature file of any version is larger; a larger file is refused unread.
inline constexpr std::size_t MAX_SIGNATURE_FILE_SIZE = 4096;

struct PackageSignature {
  KeyId key_id{};
  SignatureBytes signature{};
};

enum class SignatureFileStatus { ok, malformed, unsupported_version };

struct ParsedSignatureFile {
  SignatureFileStatus status = SignatureFileStatus::malformed;
  std::uint32_t version = 0;     // set for ok and unsupported_version
  PackageSignature signature{};  // set for ok
};

// Reads the bytes of a signature file (at most MAX_SIGNATURE_FILE_SIZE + 1 of them are looked at).
// Never fails: every input gives a status.
ParsedSignatureFile parse_signature_file(std::string_view bytes);

// The version 1 signature file that holds `signature`.
std::string signature_file_text(const PackageSignature& signature);

// Where the signature of `package` lies: the package's path with ".sig" appended.
std::filesystem::path signature_path(const std::filesystem::path& package);

// The SHA-512 digest of the file's content, read in blocks of 1 MiB through its one handle. Fails
// with a platform error naming the package when it cannot be opened or read; the path form
// refuses anything but a regular file as PackageFile does.
Sha512Digest package_digest(const ReadOnlyFile& package);
Sha512Digest package_digest(const std::filesystem::path& package);

// The package's SHA-256 digest as 64 lowercase hexadecimal digits, the form the run's support log
// names it by, read through its one handle as package_digest reads.
std::string package_sha256(const ReadOnlyFile& package);

// Both digests from one reading of the package: the SHA-512 that its signature signs, and the
// SHA-256 of package_sha256.
struct PackageDigests {
  Sha512Digest sha512{};
  std::string sha256;
};
PackageDigests package_digests(const ReadOnlyFile& package);

// The message that a version 1 signature signs: the first line of the signature file and the
// package's digest.
std::string signed_message(const Sha512Digest& digest);

// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`.
bool ed25519_verify(const PublicKeyBytes& public_key, std::string_view message,
                    const SignatureBytes& signature);

enum class SignatureVerdict {
  good,
  missing,
  malformed,
  unsupported_version,
  untrusted_key,
  mismatch
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::missing;
  std::uint32_t version = 0;  // the file's version, when its first line could be read
  std::string key_id;         // the id the file names, when it could be read (16 hex digits)
};

// Checks `signature_path(package)` against `trusted`, in this order: the package can be opened
// (otherwise a platform error, as the extraction would give) and is a regular file (otherwise
// UpdateApplyError, see PackageFile); the signature file exists (missing) and is a regular file
// in the version 1 format (malformed, unsupported_version); one of the trusted keys has the id it
// names (untrusted_key); the signature is that key's signature of the package read now through
// its handle, streamed in constant memory (mismatch). An empty `trusted` trusts no key. Fails
// otherwise only with a platform error: the package or an existing signature file cannot be read.
// The path form opens the package once and checks through that handle.
SignatureCheck check_package_signature(const PackageFile& package, const TrustedKeys& trusted);
SignatureCheck check_package_signature(const std::filesystem::path& package,
                                       const TrustedKeys& trusted);
// The same with the package's SHA-512 digest already read through `package` (package_digests),
// so that the check does not read the package a second time.
SignatureCheck check_package_signature(const PackageFile& package, const Sha512Digest& digest,
                                       const TrustedKeys& trusted);

// The user-facing message of a check that did not end in `good`.
std::string signature_refusal_message(const SignatureCheck& check,
                                      const std::filesystem::path& package);

// check_package_signature, raising UpdateApplyError with signature_refusal_message unless the
// signature is good. What is then extracted must be read through the same `package`: the bytes
// behind a name can change between two openings.
void verify_package_signature(const PackageFile& package, const TrustedKeys& trusted);
void verify_package_signature(const PackageFile& package, const Sha512Digest& digest,
                              const TrustedKeys& trusted);

}  // namespace updater
