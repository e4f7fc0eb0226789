// The publisher's public keys that a package signature may come from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// An Ed25519 public key in its raw 32-byte form.
using PublicKeyBytes = std::array<std::uint8_t, 32>;

// A key's id: the first 8 bytes of the SHA-256 of its raw 32-byte public key. A signature file
// names the key it was made with by this id, so that several trusted keys can be told apart; the
// id only picks the key to try, the signature itself is what is trusted.
using KeyId = std::array<std::uint8_t, 8>;

KeyId key_id_of(const PublicKeyBytes& public_key);
// The id as 16 lowercase hexadecimal digits, as the signature file and messages spell it.
std::string key_id_text(const KeyId& id);

struct TrustedKey {
  PublicKeyBytes public_key{};
  KeyId id{};
};

// A set of trusted Ed25519 public keys. An empty set trusts no key.
class TrustedKeys {
 public:
  TrustedKeys() = default;

  // Every key of `pem`: one or more PEM blocks "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo,
  // as `openssl pkey -pubout` and `make-delta keygen` write them), with any text between them.
  // Fails with std::invalid_argument when there is no block, when any block is not an Ed25519
  // public key (a private key block included), or when a block is damaged.
  static TrustedKeys from_pem(std::string_view pem);

  // Adds `public_key` unless the set holds it already.
  void add(const PublicKeyBytes& public_key);

  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  const std::vector<TrustedKey>& keys() const { return keys_; }

 private:
  std::vector<TrustedKey> keys_;
};

// The keys built into this program (CMake option UPDATER_TRUSTED_KEYS, embedded as a generated
// source file): nothing when the program was built without keys, in which case packages are
// installed without a signature check. Fails with UpdateApplyError when the embedded text holds a
// key that cannot be read, so that such a build installs nothing. Defined by the trusted-keys
// library that the program links (see cmake/trusted_keys.cmake).
std::optional<TrustedKeys> builtin_trusted_keys();

// The embedded PEM text itself; empty in a build without keys. Defined by the generated source.
std::string_view builtin_trusted_keys_pem();

}  // namespace updater
