// Any bytes as the signature file `<package>.sig` of a fixed package, through the parser, the
// bounded reader and the whole check against one trusted key (a fixed Ed25519 key, the one
// fuzz/make_seeds.py signs the seed with). After every input:
// - the parser and the check agree: a malformed file or an unknown version is refused as such,
//   a well-formed file naming another key is refused as untrusted, one naming the trusted key is
//   good exactly when it is the genuine signature file and a mismatch otherwise;
// - a well-formed file is canonical: writing what was read gives the input back byte for byte;
// - nothing but a verdict comes out (no exception: the package and the signature are readable),
//   and every refusal has its message.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/openssl_handles.h"
#include "fuzz_support.h"
#include "package/package_signature.h"
#include "package/trusted_keys.h"

namespace {

namespace fs = std::filesystem;
using fuzz_support::fail;
using namespace updater;

// Must match fuzz/make_seeds.py.
constexpr std::string_view PACKAGE_BYTES =
    "a stand-in for a delta package: the signature covers the file's bytes, whatever they are\n";
constexpr std::uint8_t PRIVATE_SEED[32] = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

struct Fixture {
  fs::path package;
  TrustedKeys trusted;
  KeyId key_id{};
  std::string genuine;  // the one signature file that must pass
};

const Fixture& fixture() {
  static const fuzz_support::ScratchFolder scratch("signature");
  static const Fixture made = [] {
    Fixture f;
    f.package = scratch.path() / "update.zip";
    fuzz_support::write_bytes(f.package, PACKAGE_BYTES);
    const openssl::Key key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, PRIVATE_SEED, sizeof PRIVATE_SEED));
    PublicKeyBytes public_key{};
    std::size_t size = public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1) {
      fail("cannot make the fixed key");
    }
    f.trusted.add(public_key);
    f.key_id = key_id_of(public_key);

    PackageSignature signature;
    signature.key_id = f.key_id;
    const std::string message = signed_message(package_digest(f.package));
    const openssl::DigestContext context(EVP_MD_CTX_new());
    size = signature.signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      fail("cannot sign the fixed package");
    }
    f.genuine = signature_file_text(signature);
    return f;
  }();
  return made;
}

const char* name_of(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::good:
      return "good";
    case SignatureVerdict::missing:
      return "missing";
    case SignatureVerdict::malformed:
      return "malformed";
    case SignatureVerdict::unsupported_version:
      return "unsupported version";
    case SignatureVerdict::untrusted_key:
      return "untrusted key";
    case SignatureVerdict::mismatch:
      return "mismatch";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const ParsedSignatureFile parsed = parse_signature_file(input);
  SignatureVerdict expected = SignatureVerdict::malformed;
  switch (parsed.status) {
    case SignatureFileStatus::ok:
      if (signature_file_text(parsed.signature) != input) {
        fail("a signature file was accepted that is not in its canonical form");
      }
      if (parsed.version != SIGNATURE_VERSION) {
        fail("an accepted signature file has another version");
      }
      expected = parsed.signature.key_id != f.key_id ? SignatureVerdict::untrusted_key
                 : input == f.genuine                ? SignatureVerdict::good
                                                     : SignatureVerdict::mismatch;
      break;
    case SignatureFileStatus::unsupported_version:
      if (!input.starts_with(SIGNATURE_MAGIC) || parsed.version == SIGNATURE_VERSION ||
          parsed.version == 0) {
        fail("an unsupported version was reported for a file without another version number");
      }
      expected = SignatureVerdict::unsupported_version;
      break;
    case SignatureFileStatus::malformed:
      if (input == f.genuine) {
        fail("the genuine signature file was refused as malformed");
      }
      break;
  }

  fuzz_support::write_bytes(signature_path(f.package), input);
  SignatureCheck check;
  try {
    check = check_package_signature(f.package, f.trusted);
  } catch (const std::exception& error) {
    fail("the check failed instead of giving a verdict", error.what());
  }
  if (check.verdict != expected) {
    fail("the check and the parser disagree",
         std::string(name_of(check.verdict)) + " instead of " + name_of(expected));
  }
  if (check.verdict == SignatureVerdict::unsupported_version && check.version != parsed.version) {
    fail("the check reports another version than the parser");
  }
  if (check.verdict != SignatureVerdict::good &&
      signature_refusal_message(check, f.package).empty()) {
    fail("a refusal without a message");
  }
  return 0;
}
