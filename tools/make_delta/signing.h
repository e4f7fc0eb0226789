// The publisher's side of package signatures: key pairs, signing, and checking a signature with
// the updater's own check.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "package/package_signature.h"
#include "package/trusted_keys.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace updater::make_delta {

struct GeneratedKeyPair {
  std::filesystem::path private_key;  // NAME.key
  std::filesystem::path public_key;   // NAME.pub
  KeyId id{};
};

// Generates an Ed25519 key pair and writes NAME.key (the private key, PEM PKCS#8, unencrypted,
// created with mode 0600) and NAME.pub (the public key, PEM SubjectPublicKeyInfo). Nothing is
// overwritten: when either file exists, it fails with std::filesystem::filesystem_error before
// writing anything.
GeneratedKeyPair generate_key_pair(const std::filesystem::path& name);

// An Ed25519 private key read from a PEM file (as keygen writes it, or `openssl genpkey -algorithm
// ed25519`). Encrypted keys are not supported.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& private_key_file);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const KeyId& id() const { return id_; }
  const PublicKeyBytes& public_key() const { return public_key_; }

  // Signs `package` (its SHA-512 digest, streamed) and checks the signature with the public key.
  PackageSignature sign(const std::filesystem::path& package) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  PublicKeyBytes public_key_{};
  KeyId id_{};
};

// Signs `package` with `key` and writes signature_path(package), replacing an earlier one through
// a rename; returns that path.
std::filesystem::path sign_package(const std::filesystem::path& package, const SigningKey& key);

// The public keys of a PEM file (one or more, see TrustedKeys::from_pem), read with a size limit.
TrustedKeys read_public_keys(const std::filesystem::path& file);

// One line for the publisher about a check that did not end in `good` (English, unlike the
// updater's messages).
std::string describe_refusal(const SignatureCheck& check, const std::filesystem::path& package);

}  // namespace updater::make_delta
