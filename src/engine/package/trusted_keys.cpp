/*
 * Turns PEM text into a set of distinct Ed25519 public keys, each stored with an id cut from its
 * SHA-256 digest. The parsing loop hands each block to a check that yields the raw key bytes, and
 * adding a key drops repeats and computes the id. One unacceptable block fails the whole parse, so
 * a caller never gets a partial set. OpenSSL's error queue is shared state: it is emptied before
 * parsing, because the loop reads it to tell the end of the text from damage.
 */
#include "package/trusted_keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/openssl_handles.h"

namespace updater {

namespace {

// Empties the error queue first, so that entries from a failed parse cannot mislead later OpenSSL
// calls on this thread. Blocks count from 1.
[[noreturn]] void refuse(std::size_t block, const std::string& why) {
  ERR_clear_error();
  throw std::invalid_argument("public key block " + std::to_string(block) + ": " + why);
}

// The raw key of one PEM block, whose label and DER body PEM_read_bio has taken apart.
PublicKeyBytes raw_public_key(std::size_t block, const char* name, const char* header,
                              const unsigned char* der, long length) {
  if (std::strcmp(name, "PUBLIC KEY") != 0) {
    refuse(block, std::string("a \"") + name +
                      "\" block is no public key (only \"PUBLIC KEY\" blocks are allowed; never "
                      "put a private key here)");
  }
  if (header != nullptr && *header != '\0') {
    refuse(block, "a public key block carries no header lines");
  }
  // d2i_PUBKEY moves the cursor past what it parsed, so a valid key followed by even one extra
  // byte stops short of the end and is refused.
  const unsigned char* cursor = der;
  openssl::Key key(d2i_PUBKEY(nullptr, &cursor, length));
  if (!key || cursor != der + length) {
    refuse(block, "the block does not hold exactly one public key");
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_ED25519) {
    refuse(block, "the key is not an Ed25519 key");
  }
  PublicKeyBytes raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &size) != 1 || size != raw.size()) {
    refuse(block, "the Ed25519 key cannot be read");
  }
  return raw;
}

}  // namespace

KeyId key_id_of(const PublicKeyBytes& public_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest, &length, EVP_sha256(), nullptr) !=
          1 ||
      length < KeyId().size()) {
    ERR_clear_error();
    throw std::runtime_error("SHA-256 of a public key failed");
  }
  KeyId id{};
  std::copy_n(digest, id.size(), id.begin());
  return id;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : id) {
    // High half first, with leading zeros kept: 0x0a becomes "0a".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

TrustedKeys TrustedKeys::from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes the length as an int and treats a negative one as a request to use
  // strlen.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("the public key text is too large");
  }
  openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    throw std::bad_alloc();
  }
  TrustedKeys keys;
  ERR_clear_error();
  for (std::size_t block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const int read = PEM_read_bio(bio.get(), &name, &header, &data, &length);
    // Ownership is taken before the result is tested, so the buffers are also freed when
    // raw_public_key throws.
    const openssl::Memory<char> name_owner(name);
    const openssl::Memory<char> header_owner(header);
    const openssl::Memory<unsigned char> data_owner(data);
    if (read != 1) {
      // Running out of blocks is reported as "no start line"; anything else is a damaged block.
      const unsigned long error = ERR_peek_last_error();
      const bool end =
          ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!end) {
        refuse(block, "the PEM block is damaged");
      }
      break;
    }
    keys.add(raw_public_key(block, name, header, data, length));
  }
  // Text without a block ends the loop in its first pass without an error.
  if (keys.empty()) {
    throw std::invalid_argument("no \"-----BEGIN PUBLIC KEY-----\" block found");
  }
  return keys;
}

void TrustedKeys::add(const PublicKeyBytes& public_key) {
  // Compares whole keys, not ids, so two keys that shared an id would both be kept.
  const bool known = std::any_of(keys_.begin(), keys_.end(), [&](const TrustedKey& key) {
    return key.public_key == public_key;
  });
  if (!known) {
    keys_.push_back({public_key, key_id_of(public_key)});
  }
}

}  // namespace updater
