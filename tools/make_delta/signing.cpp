/*
 * Creates Ed25519 key pairs, signs packages and puts the outcome of a signature check into words,
 * with OpenSSL doing the key work. A SigningKey loads the private key once and derives the public
 * key and the id from it; sign() signs a message built from the package's digest, and
 * sign_package() stores the result as a file. OpenSSL objects sit in owning handles, so an
 * exception releases them. Failures are thrown, with OpenSSL's own reason added where its error
 * queue holds one.
 */
#include "signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/openssl_handles.h"
#include "base/text.h"
#include "new_file.h"

namespace updater::make_delta {

namespace fs = std::filesystem;

namespace {

// Also keeps the size within the int that BIO_new_mem_buf takes.
constexpr std::size_t MAX_KEY_FILE_SIZE = 65536;

// OpenSSL's reason for the last failure, and the queue emptied.
std::string openssl_reason() {
  // Takes the newest error in the queue. Clearing the queue afterwards keeps a later failure from
  // reporting this one's reason.
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = std::string(": ") + buffer.data();
  }
  ERR_clear_error();
  return text;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + openssl_reason());
}

// The whole content of a key file, refusing one that is too large to be a key.
std::string read_key_file(const fs::path& file) {
  // Refuses folders and pipes before opening them; opening a pipe could block.
  if (!fs::is_regular_file(file)) {
    throw fs::filesystem_error(
        "cannot read key file", file,
        std::make_error_code(fs::exists(file) ? std::errc::invalid_argument
                                              : std::errc::no_such_file_or_directory));
  }
  std::ifstream in(file, std::ios::binary);
  // One byte more than the limit tells a file of exactly 65536 bytes, which passes, from a longer
  // one, which fills the buffer and is refused below.
  std::string text(MAX_KEY_FILE_SIZE + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets both the eof and the fail state, which is the normal case.
  // Failure without eof, as after an open that did not succeed, is an error.
  if (in.bad() || (!in && !in.eof())) {
    throw fs::filesystem_error("cannot read key file", file,
                               std::make_error_code(std::errc::io_error));
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_KEY_FILE_SIZE) {
    throw std::runtime_error(utf8_of(file) + " is too large to be a key file");
  }
  return text;
}

// The private part is written without a cipher, so the text returned is the unencrypted key.
std::string pem_of(EVP_PKEY* key, bool private_part) {
  const openssl::Bio bio(BIO_new(BIO_s_mem()));
  const bool written = bio && (private_part ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr,
                                                                       nullptr, 0, nullptr, nullptr)
                                            : PEM_write_bio_PUBKEY(bio.get(), key)) == 1;
  if (!written) {
    fail("cannot write the key as PEM");
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// `size` goes in as the room available and comes back as the length of the key; a key of another
// length is refused.
PublicKeyBytes raw_public_key(EVP_PKEY* key) {
  PublicKeyBytes raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
    fail("cannot read the public key");
  }
  return raw;
}

// No passphrase is ever asked for: an encrypted key fails instead of waiting at a prompt.
int no_passphrase(char*, int, int, void*) {
  return -1;
}

// Appends to the whole name instead of replacing an extension: "app-1.2" becomes "app-1.2.key",
// not "app-1.key".
fs::path with_suffix(const fs::path& name, const char* suffix) {
  fs::path path = name;
  path += suffix;
  return path;
}

}  // namespace

// Defined here so that signing.h needs only a declaration of EVP_PKEY and no OpenSSL header.
void SigningKey::KeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

GeneratedKeyPair generate_key_pair(const fs::path& name) {
  GeneratedKeyPair pair{with_suffix(name, ".key"), with_suffix(name, ".pub"), {}};
  for (const fs::path* file : {&pair.private_key, &pair.public_key}) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link under that name counts as existing
    // too.
    if (fs::exists(fs::symlink_status(*file, error))) {
      throw fs::filesystem_error("will not overwrite an existing key file", *file,
                                 std::make_error_code(std::errc::file_exists));
    }
  }

  const openssl::KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &generated) != 1) {
    fail("cannot generate an Ed25519 key");
  }
  // Takes ownership at once, so the key is freed if a later step throws.
  const openssl::Key key(generated);
  // Both texts and the id are ready before the first file is written, so a failure up to here
  // leaves nothing on disk.
  const std::string private_pem = pem_of(key.get(), true);
  const std::string public_pem = pem_of(key.get(), false);
  pair.id = key_id_of(raw_public_key(key.get()));

  // Both created exclusively; a public key that cannot be written takes the private one along.
  write_new_file(pair.private_key, private_pem, true);
  try {
    write_new_file(pair.public_key, public_pem, false);
  } catch (...) {
    std::error_code ignored;
    // The error code overload keeps a failed removal from replacing the exception that is
    // rethrown.
    fs::remove(pair.private_key, ignored);
    throw;
  }
  return pair;
}

SigningKey::SigningKey(const fs::path& private_key_file) {
  const std::string pem = read_key_file(private_key_file);
  // The BIO reads straight from `pem` without copying it, so `pem` must outlive it.
  const openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    throw std::bad_alloc();
  }
  key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key_) {
    fail(utf8_of(private_key_file) +
         " holds no readable private key (an unencrypted PEM \"PRIVATE KEY\" is expected)");
  }
  // The PEM reader accepts other key types too, such as RSA, so the type is checked before the raw
  // public key is taken.
  if (EVP_PKEY_base_id(key_.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    throw std::runtime_error(utf8_of(private_key_file) + " is not an Ed25519 key");
  }
  public_key_ = raw_public_key(key_.get());
  id_ = key_id_of(public_key_);
}

SigningKey::~SigningKey() = default;

// Ed25519 does its own hashing, so no digest is named in EVP_DigestSignInit, and the message must
// be signed in one EVP_DigestSign call. The message is built from the package's digest, so its
// content is not held in memory here for signing.
PackageSignature SigningKey::sign(const fs::path& package) const {
  const std::string message = signed_message(package_digest(package));
  PackageSignature signature;
  signature.key_id = id_;
  const openssl::DigestContext context(EVP_MD_CTX_new());
  std::size_t size = signature.signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.signature.size()) {
    fail("cannot sign " + utf8_of(package));
  }
  // Catches a faulty signature before the caller can store it.
  if (!ed25519_verify(public_key_, message, signature.signature)) {
    throw std::runtime_error("the signature of " + utf8_of(package) +
                             " does not verify with its own public key");
  }
  return signature;
}

// Signs first, then writes beside the target and renames, so an earlier signature stays whole
// until the new one is complete.
fs::path sign_package(const fs::path& package, const SigningKey& key) {
  const std::string text = signature_file_text(key.sign(package));
  const fs::path target = signature_path(package);
  const fs::path partial = with_suffix(target, ".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so the state is tested only afterwards; a full disk
    // may not show before.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      throw fs::filesystem_error("cannot write the signature", partial,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(partial, target);
  return target;
}

// Adds the file's name to the message of from_pem's std::invalid_argument; other exceptions pass
// unchanged.
TrustedKeys read_public_keys(const fs::path& file) {
  const std::string pem = read_key_file(file);
  try {
    return TrustedKeys::from_pem(pem);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(utf8_of(file) + ": " + error.what());
  }
}

std::string describe_refusal(const SignatureCheck& check, const fs::path& package) {
  const std::string signature = utf8_of(signature_path(package));
  switch (check.verdict) {
    case SignatureVerdict::good:
      return "good signature";
    case SignatureVerdict::missing:
      return "no signature: " + signature + " does not exist";
    case SignatureVerdict::malformed:
      return signature + " is not a valid signature file (damaged or truncated)";
    case SignatureVerdict::unsupported_version:
      return signature + " has signature format version " + std::to_string(check.version) +
             ", which this make-delta does not know";
    case SignatureVerdict::untrusted_key:
      return "signed by key " + check.key_id + ", which is not among the given public keys";
    case SignatureVerdict::mismatch:
      return "BAD signature: the package is not the one key " + check.key_id +
             " signed (changed after signing, or the signature of another package)";
  }
  // Reached only by a value outside the cases above; without a default label, compilers can warn
  // when a new verdict is not handled.
  return "unknown verdict";
}

}  // namespace updater::make_delta
