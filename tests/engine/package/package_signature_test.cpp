// Package signatures: the signature file format, the trusted key set, and whole updates through
// apply_update with a given trust set (signed, unsigned, wrong key, tampered).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/update_error.h"
#include "package/package_signature.h"
#include "package/trusted_keys.h"
#include "signing.h"
#include "test_support.h"
#include "transaction/transaction.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using make_delta::generate_key_pair;
using make_delta::GeneratedKeyPair;
using make_delta::read_public_keys;
using make_delta::sign_package;
using make_delta::SigningKey;
using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Every entry below `root`, folders included, with the content of each regular file.
std::map<std::string, std::string> full_listing(const fs::path& root) {
  // Maps a relative path to its content, so two listings can be compared with one equality check.
  // A root that does not exist gives an empty map, because the directory iterator would throw on
  // it.
  std::map<std::string, std::string> entries;
  if (!fs::exists(root)) {
    return entries;
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    // The "file:" prefix keeps the two kinds apart: a regular file whose content is the text
    // "<folder>" still differs from a real folder.
    entries[relative] = entry.is_directory() ? "<folder>" : "file:" + read_file(entry.path());
  }
  return entries;
}

// XOR with 0x01 is certain to change the byte and leaves the file length alone. The ASSERT ends
// only this function on a bad offset, so the caller carries on with the file unchanged.
void flip_byte_at(const fs::path& file, std::size_t offset) {
  std::string bytes = read_file(file);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  write_file(file, bytes);
}

// Flips one byte in the middle of the first place where `marker` occurs.
void flip_byte_in(const fs::path& file, const std::string& marker) {
  const std::string bytes = read_file(file);
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << "marker not found: " << marker;
  // For "varnel-delta-v1", 15 characters long, the offset is 7: the "d" of "delta" becomes "e".
  flip_byte_at(file, at + marker.size() / 2);
}

// Serves as the payload of the package, as the expected readme after an update and as the marker
// for finding the payload bytes. The last use works only because make_package stores its members
// uncompressed.
const std::string NEW_README = "the new readme, travelling whole in the package\n";

// ---- the signature file ----------------------------------------------------------------------

PackageSignature sample_signature() {
  PackageSignature signature;
  for (std::size_t i = 0; i < signature.key_id.size(); ++i) {
    signature.key_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  for (std::size_t i = 0; i < signature.signature.size(); ++i) {
    // The cast wraps modulo 256, which gives high and low byte values: index 36 gives 252 (fc) and
    // index 37 gives 259, stored as 03.
    signature.signature[i] = static_cast<std::uint8_t>(i * 7);
  }
  return signature;
}

TEST(SignatureFile, VersionOneIsThreeExactLines) {
  const std::string text = signature_file_text(sample_signature());
  // The lines take 26, 24 and 144 bytes with their line feeds, 194 together. The last is a
  // 15-character label with its blank, 128 hex digits and the line feed.
  EXPECT_EQ(text.size(), SIGNATURE_FILE_SIZE_V1);
  EXPECT_EQ(text,
            "varnel-update-signature 1\n"
            "key-id a0a1a2a3a4a5a6a7\n"
            "ed25519-sha512 00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7"
            "eef5fc030a11181f262d343b424950575e656c737a81888f969da4abb2b9\n");
  const ParsedSignatureFile parsed = parse_signature_file(text);
  ASSERT_EQ(parsed.status, SignatureFileStatus::ok);
  EXPECT_EQ(parsed.version, 1u);
  EXPECT_EQ(parsed.signature.key_id, sample_signature().key_id);
  EXPECT_EQ(parsed.signature.signature, sample_signature().signature);
}

TEST(SignatureFile, EveryTruncationIsMalformed) {
  const std::string text = signature_file_text(sample_signature());
  // Runs from the empty text up to 193 bytes, where only the final line feed is missing; even that
  // is refused.
  for (std::size_t size = 0; size < text.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(parse_signature_file(text.substr(0, size)).status, SignatureFileStatus::malformed);
  }
}

TEST(SignatureFile, RefusesEverythingButTheCanonicalForm) {
  const std::string good = signature_file_text(sample_signature());
  // Changes only the first occurrence, so the CR LF case alters the end of the version line alone.
  // EXPECT is used because ASSERT needs a function returning void, and this lambda returns a
  // string.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    SignatureFileStatus status;
    std::uint32_t version;
  };
  // The expected version shows how far parsing got: 0 when the version line itself is refused, the
  // number read when the refusal comes later. Nine digits are still read as a version and ten are
  // not. The NUL case builds its string with an explicit length, since a plain literal would end
  // at the NUL.
  const std::vector<Case> cases = {
      {"a byte appended", good + "\n", SignatureFileStatus::malformed, 1},
      {"CR LF line ends", replaced("\n", "\r\n"), SignatureFileStatus::malformed, 0},
      {"upper-case digits", replaced("a0a1", "A0A1"), SignatureFileStatus::malformed, 1},
      {"another label", replaced("key-id ", "key-Id "), SignatureFileStatus::malformed, 1},
      {"lines swapped", good.substr(0, 26) + good.substr(50) + good.substr(26, 24),
       SignatureFileStatus::malformed, 1},
      {"a blank before the version", replaced("signature 1", "signature  1"),
       SignatureFileStatus::malformed, 0},
      {"version 01", replaced("signature 1", "signature 01"), SignatureFileStatus::malformed, 0},
      {"version 0", replaced("signature 1", "signature 0"), SignatureFileStatus::malformed, 0},
      {"a ten-digit version", replaced("signature 1", "signature 1000000000"),
       SignatureFileStatus::malformed, 0},
      {"version 2", replaced("signature 1", "signature 2"),
       SignatureFileStatus::unsupported_version, 2},
      {"version 999999999 with any body", "varnel-update-signature 999999999\nwhatever",
       SignatureFileStatus::unsupported_version, 999999999},
      {"another magic", replaced("varnel", "Varnel"), SignatureFileStatus::malformed, 0},
      {"empty", "", SignatureFileStatus::malformed, 0},
      {"a NUL in the signature", replaced("00070e", std::string("\0", 1) + "0070e"),
       SignatureFileStatus::malformed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedSignatureFile parsed = parse_signature_file(c.text);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.version, c.version);
  }
}

TEST(SignatureFile, LiesBesideThePackage) {
  // The suffix is added to the whole file name, so ".zip" stays and a name without an extension
  // works the same way.
  EXPECT_EQ(signature_path("/cache/update-42.zip"), fs::path("/cache/update-42.zip.sig"));
  EXPECT_EQ(signature_path("update"), fs::path("update.sig"));
}

// ---- trusted keys ----------------------------------------------------------------------------

class KeyFiles : public ::testing::Test {
 protected:
  // Must stay declared before the key pairs: members are initialised in declaration order, and
  // both pairs are generated inside this folder.
  TempDir dir;
  GeneratedKeyPair a = generate_key_pair(dir / "a");
  GeneratedKeyPair b = generate_key_pair(dir / "b");
};

TEST_F(KeyFiles, ReadsOneOrMorePublicKeysWithTextAround) {
  const TrustedKeys one = TrustedKeys::from_pem(read_file(a.public_key));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.keys()[0].id, a.id);
  // Sixteen hex digits for an id of eight bytes.
  EXPECT_EQ(key_id_text(a.id).size(), 16u);

  // Comment lines before and between the blocks must be skipped, and the third block repeats the
  // first key, so three blocks give two keys.
  const std::string two_text = "# release key 2026\n" + read_file(a.public_key) +
                               "\n# next key, for rotation\n" + read_file(b.public_key) +
                               read_file(a.public_key);  // a repeated key counts once
  const TrustedKeys two = TrustedKeys::from_pem(two_text);
  ASSERT_EQ(two.size(), 2u);
  // The keys keep the order of their first appearance in the text.
  EXPECT_EQ(two.keys()[0].id, a.id);
  EXPECT_EQ(two.keys()[1].id, b.id);
}

TEST_F(KeyFiles, RefusesPrivateKeysOtherKindsAndDamage) {
  const std::string pub = read_file(a.public_key);
  std::string damaged = pub;
  // The new letter differs from the old one whatever that was, and it belongs to the base64
  // alphabet. The text keeps its length, and both marker lines stay whole.
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  // Ten characters off the end cut into the END line, so the block opens but never closes.
  std::string cut = pub.substr(0, pub.size() - 10);
  // Makes a P-256 key pair with openssl, the private key first because the public one is derived
  // from it. The result is well-formed PEM, so only the kind of key can be the reason for refusing
  // it.
  const auto rsa =
      test_support::run_command({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-out", (dir / "ec.key").string()});
  ASSERT_EQ(rsa.exit_code, 0) << rsa.output;
  const auto ec_pub =
      test_support::run_command({"openssl", "pkey", "-in", (dir / "ec.key").string(), "-pubout",
                                 "-out", (dir / "ec.pub").string()});
  ASSERT_EQ(ec_pub.exit_code, 0) << ec_pub.output;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing", ""},
      {"text without a block", "no key here\n"},
      {"a private key", read_file(a.private_key)},
      {"a private key after a public one", pub + read_file(a.private_key)},
      {"a P-256 public key", read_file(dir / "ec.pub")},
      {"a damaged block", damaged},
      {"a block without its end", cut},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // One bad block refuses the whole text: the private key after a public one throws even though
    // the first block alone would load.
    EXPECT_THROW(TrustedKeys::from_pem(text), std::invalid_argument);
  }
}

// ---- whole updates with a trust set ----------------------------------------------------------

class SignedUpdate : public ::testing::Test {
 protected:
  // Declared first because the paths and key pairs below are initialised from it.
  TempDir root;
  fs::path install = root / "app";
  fs::path package = root / "update.zip";
  fs::path pristine = root / "pristine.zip";  // the package as built, for each case to start from
  fs::path other = root / "other.zip";        // another package
  GeneratedKeyPair first = generate_key_pair(root / "first");
  GeneratedKeyPair second = generate_key_pair(root / "second");
  GeneratedKeyPair stranger = generate_key_pair(root / "stranger");
  std::vector<std::pair<int, std::string>> reports;

  void SetUp() override {
    // The package is built once per test; reset() then copies it, so a case can damage its copy
    // without affecting the next.
    make_package(pristine, NEW_README);
    reset();
  }

  // The installation and the package as they were before any case changed them.
  void reset() {
    fs::remove_all(install);
    // remove_all rather than remove, because one case puts a folder where the signature file
    // belongs. A path that does not exist is no error.
    fs::remove_all(signature_path(package));
    write_file(install / "Ostrelle.exe", "launcher");
    write_file(install / "readme.txt", "the old readme");
    fs::copy_file(pristine, package, fs::copy_options::overwrite_existing);
  }

  // A package whose members are stored, so that each part can be found in the file.
  void make_package(const fs::path& file, const std::string& readme) const {
    // Base version 7 matches the installed version the tests pass to apply_update, and the hash is
    // taken from the payload itself. An undamaged package therefore has no reason to be refused
    // besides its signature.
    const json manifest = {
        {"format", "varnel-delta-v1"},
        {"baseVersionCode", 7},
        {"files",
         json::array({{{"path", "readme.txt"}, {"sha256", test_support::sha256_hex(readme)}}})}};
    test_support::make_zip(file,
                           {{"manifest.json", manifest.dump(), test_support::ZipMethod::stored},
                            {"files/readme.txt", readme, test_support::ZipMethod::stored}});
  }

  TrustedKeys trust(std::initializer_list<const GeneratedKeyPair*> pairs) const {
    TrustedKeys keys;
    for (const GeneratedKeyPair* pair : pairs) {
      // Kept in a named variable so that the key set outlives the loop over it; before C++23 a
      // range-for does not keep alive the temporary behind a chained call.
      const TrustedKeys read = read_public_keys(pair->public_key);
      for (const TrustedKey& key : read.keys()) {
        keys.add(key.public_key);
      }
    }
    return keys;
  }

  void sign_with(const GeneratedKeyPair& pair) const {
    sign_package(package, SigningKey(pair.private_key));
  }

  // The failure message, or nothing when the update was applied.
  std::optional<std::string> run_update(const TrustedKeys& keys) {
    // The tests count the reports of a single run, so those of the previous case have to go first.
    reports.clear();
    try {
      // Only UpdateApplyError is turned into a message. Another exception leaves this function and
      // fails the test, so a platform error cannot pass for a refusal.
      apply_update(package, install, 7, keys, [this](int percent, const std::string& message) {
        reports.emplace_back(percent, message);
      });
      return std::nullopt;
    } catch (const UpdateApplyError& error) {
      return std::string(error.what());
    }
  }
};

// Runs one table of cases through the same steps: reset, prepare, snapshot, update, compare. The
// expected messages also fix the order of the checks: a signature file must be present, then well
// formed and of a known version, then name a trusted key, and only then match the package.
TEST_F(SignedUpdate, AppliesOnlyWhatATrustedKeySignedAndRefusalsTouchNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // after the package was made, before the update
    std::vector<const GeneratedKeyPair*> trusted;
    std::string message;  // empty: the update is applied
  };
  // Built outside the loop because reset() leaves this file alone.
  make_package(other, "another readme\n");
  const fs::path sig = signature_path(package);
  const std::string sig_name = "update.zip.sig";
  const std::string mismatch = "更新包签名校验失败：update.zip";
  const std::vector<Case> cases = {
      {"signed by the trusted key", [&] { sign_with(first); }, {&first}, ""},
      {"signed by the second trusted key", [&] { sign_with(second); }, {&first, &second}, ""},
      {"unsigned", [] {}, {&first}, "更新包缺少签名文件：" + sig_name},
      {"signed by a key that is not trusted",
       [&] { sign_with(stranger); },
       {&first, &second},
       "更新包签名所用的密钥不受信任：" + key_id_text(stranger.id)},
      {"no key trusted at all",
       [&] { sign_with(first); },
       {},
       "更新包签名所用的密钥不受信任：" + key_id_text(first.id)},
      {"a byte of the manifest changed",
       [&] {
         sign_with(first);
         flip_byte_in(package, "varnel-delta-v1");
       },
       {&first},
       mismatch},
      {"a byte of a payload changed",
       [&] {
         sign_with(first);
         flip_byte_in(package, NEW_README);
       },
       {&first},
       mismatch},
      {"a byte of the central directory changed",
       [&] {
         sign_with(first);
         // The CRC-32 field of the first central directory record.
         const std::size_t record = read_file(package).find(std::string("PK\x01\x02", 4));
         ASSERT_NE(record, std::string::npos);
         // In a central directory record 16 bytes precede the CRC-32: the 4-byte marker and six
         // 2-byte fields. Member data stays intact, so this shows that the signature covers the
         // archive's bookkeeping too.
         flip_byte_at(package, record + 16);
       },
       {&first},
       mismatch},
      {"bytes appended",
       [&] {
         sign_with(first);
         // No member changes here; the mismatch comes from the digest running over the file to its
         // last byte.
         write_file(package, read_file(package) + "appended");
       },
       {&first},
       mismatch},
      {"the last byte cut off",
       [&] {
         sign_with(first);
         const std::string bytes = read_file(package);
         write_file(package, bytes.substr(0, bytes.size() - 1));
       },
       {&first},
       mismatch},
      {"the signature of another package",
       [&] {
         sign_package(other, SigningKey(first.private_key));
         // The signature is genuine and from a trusted key, but made for other bytes. The plain
         // copy succeeds because reset() has removed the earlier signature file, which copy_file
         // would refuse to overwrite.
         fs::copy_file(signature_path(other), sig);
       },
       {&first},
       mismatch},
      {"a byte of the signature changed",
       [&] {
         sign_with(first);
         std::string text = read_file(sig);
         // The last character is the line feed, so this is the final hex digit. It is replaced by
         // another valid digit, so the file still parses and the failure comes from verification,
         // not from the format.
         char& digit = text[text.size() - 2];
         digit = digit == '0' ? '1' : '0';
         write_file(sig, text);
       },
       {&first},
       mismatch},
      {"the key id changed to another trusted key's",
       [&] {
         sign_with(first);
         std::string text = read_file(sig);
         // Both ids are 16 digits, so the layout holds. Both keys are trusted, so the lookup
         // succeeds and the check then fails under the second key.
         text.replace(text.find(key_id_text(first.id)), 16, key_id_text(second.id));
         write_file(sig, text);
       },
       {&first, &second},
       mismatch},
      {"the signature file truncated",
       [&] {
         sign_with(first);
         // A hundred bytes end inside the third line: 26 + 24 for the first two, then the
         // 15-character label and 35 of the 128 digits.
         write_file(sig, read_file(sig).substr(0, 100));
       },
       {&first},
       "更新包签名文件已损坏：" + sig_name},
      {"an empty signature file",
       [&] { write_file(sig, ""); },
       {&first},
       "更新包签名文件已损坏：" + sig_name},
      {"a folder in place of the signature",
       [&] { fs::create_directories(sig); },
       {&first},
       "更新包签名文件已损坏：" + sig_name},
      {"a signature file of format version 2",
       [&] {
         sign_with(first);
         std::string text = read_file(sig);
         // Index 24 is the version digit, right after "varnel-update-signature " with its 24
         // characters. The rest stays valid, so only the version can cause the refusal.
         text[24] = '2';
         write_file(sig, text);
       },
       {&first},
       "不支持的更新包签名格式版本：2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A failed ASSERT inside a prepare step ends that lambda only; the case still runs on.
    c.prepare();
    // Both snapshots are taken after the preparation, so the damage done on purpose is not counted
    // as a change made by the update.
    const auto before = full_listing(install);
    const std::string package_before = read_file(package);
    TrustedKeys keys;
    for (const GeneratedKeyPair* pair : c.trusted) {
      keys.add(read_public_keys(pair->public_key).keys()[0].public_key);
    }

    const std::optional<std::string> failure = run_update(keys);
    // Has to stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(10, std::string("正在校验更新包签名…")));
    if (c.message.empty()) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(read_file(install / "readme.txt"), NEW_README);
      EXPECT_EQ(reports.back().first, 96);
    } else {
      // If the update went through by mistake, the failure output shows "<applied>" instead of an
      // empty optional.
      EXPECT_EQ(failure.value_or("<applied>"), c.message);
      // Nothing extracted, no work root or backup folder, every installed byte as it was.
      EXPECT_EQ(reports.size(), 1u);
      EXPECT_FALSE(fs::exists(install / "assets"));
      EXPECT_EQ(full_listing(install), before);
      EXPECT_EQ(read_file(package), package_before);
    }
  }
}

// With neither package nor signature present, the missing package must be what is reported, as a
// filesystem_error naming the file. FAIL records the failure and returns; it does not throw into
// the handlers below.
TEST_F(SignedUpdate, AMissingPackageFailsAsItAlwaysHasNotAsUnsigned) {
  fs::remove(package);
  try {
    apply_update(package, install, 7, trust({&first}));
    FAIL() << "the update did not fail";
  } catch (const UpdateApplyError& error) {
    FAIL() << "a refusal instead of a platform error: " << error.what();
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("update.zip"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(fs::exists(install / "assets"));
}

TEST_F(SignedUpdate, TheOverloadWithoutKeysStillInstallsUnsignedPackages) {
  // SetUp leaves no signature beside the package, and this call passes no key set. That differs
  // from passing an empty set, which refuses even a signed package in the table above.
  EXPECT_NO_THROW(apply_update(package, install, 7));
  EXPECT_EQ(read_file(install / "readme.txt"), NEW_README);
}

TEST_F(SignedUpdate, ALargeSignatureFileIsRefusedUnread) {
  // A sparse gigabyte: the reader looks at its first 4 KiB only.
  const fs::path sig = signature_path(package);
  {
    // The inner scope closes the stream, so the text is on disk before the file is resized.
    std::ofstream out(sig, std::ios::binary);
    // Starts with a well-formed signature whose key is not trusted. If the extra bytes were
    // ignored, the message would name an untrusted key instead of a damaged file.
    out << signature_file_text(sample_signature());
  }
  fs::resize_file(sig, 1ull << 30);
  // A steady clock, so an adjustment of the system time cannot distort the measurement.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_update(trust({&first})).value_or("<applied>"),
            "更新包签名文件已损坏：update.zip.sig");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SignedUpdate, DigestAndSignatureAreStandardSha512AndEd25519) {
  // A package larger than one read block, so that the digest spans several.
  std::string big(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // Keeps bits 13 to 20 of the product, so the pattern repeats only after 2 MiB. Bytes 1 MiB
    // apart differ in their top bit, so swapped or repeated neighbouring blocks of that size would
    // change the digest.
    big[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const fs::path file = root / "big.bin";
  write_file(file, big);
  // The argument after the script becomes $0, which passes the path without quoting trouble. cut
  // keeps the 128 digits of the 64-byte digest and drops the file name.
  const auto dgst = test_support::run_command(
      {"sh", "-c", "openssl dgst -sha512 -r \"$0\" | cut -c1-128", file.string()});
  ASSERT_EQ(dgst.exit_code, 0) << dgst.output;
  const Sha512Digest digest = package_digest(file);
  std::string hex;
  for (const std::uint8_t byte : digest) {
    static constexpr char digits[] = "0123456789abcdef";
    // High half first, as openssl prints it: 0x3f becomes "3" and then "f".
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  // The line feed is the one that cut puts at the end of its output.
  EXPECT_EQ(hex + "\n", dgst.output);

  // openssl verifies make-delta's signature of the documented message.
  sign_package(file, SigningKey(first.private_key));
  const std::string message = signed_message(digest);
  write_file(root / "message", message);
  const ParsedSignatureFile parsed = parse_signature_file(read_file(signature_path(file)));
  ASSERT_EQ(parsed.status, SignatureFileStatus::ok);
  // openssl expects the 64 raw signature bytes, not the hex digits of the signature file, so the
  // parsed form is written out.
  write_file(root / "signature",
             std::string(reinterpret_cast<const char*>(parsed.signature.signature.data()), 64));
  // -rawin hands openssl the message itself instead of a digest made beforehand. Success shows
  // that the signature can be checked without this project's own verifier.
  const auto verified = test_support::run_command(
      {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", first.public_key.string(), "-rawin",
       "-in", (root / "message").string(), "-sigfile", (root / "signature").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  // Closes the circle: the project's checker accepts the same file and signature that openssl has
  // just verified.
  EXPECT_EQ(check_package_signature(file, trust({&first})).verdict, SignatureVerdict::good);
}

}  // namespace
}  // namespace updater
