// The key set built into a program: this test program links the trusted-keys library made from a
// key that make-delta generated at build time (tests/engine/package/signature.cmake), the way the
// updater links the one made from UPDATER_TRUSTED_KEYS.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/update_error.h"
#include "package/package_signature.h"
#include "package/trusted_keys.h"
#include "signing.h"
#include "test_support.h"
#include "transaction/transaction.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// EMBEDDED_TEST_KEY must expand to a string literal, because the suffix is joined to it at compile
// time; both paths therefore share one stem.
const fs::path PRIVATE_KEY = EMBEDDED_TEST_KEY ".key";
const fs::path PUBLIC_KEY = EMBEDDED_TEST_KEY ".pub";

TEST(BuiltinTrustedKeys, HoldTheKeyTheBuildEmbedded) {
  EXPECT_EQ(std::string(builtin_trusted_keys_pem()), read_file(PUBLIC_KEY));
  const std::optional<TrustedKeys> keys = builtin_trusted_keys();
  // ASSERT rather than EXPECT, since the lines below dereference the optional and index its first
  // key.
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->keys()[0].id, make_delta::read_public_keys(PUBLIC_KEY).keys()[0].id);
}

TEST(BuiltinTrustedKeys, ApplyOnlyWhatTheEmbeddedKeySigned) {
  TempDir root;
  const fs::path install = root / "app";
  const fs::path package = root / "update.zip";
  write_file(install / "Ostrelle.exe", "launcher");
  const std::string content = "new\n";
  // The base version equals the 7 passed to apply_update, so a version mismatch cannot be what
  // refuses the package. The three braces after "files" make an array holding one object.
  const nlohmann::json manifest = {
      {"format", "varnel-delta-v1"},
      {"baseVersionCode", 7},
      {"files", {{{"path", "data.txt"}, {"sha256", test_support::sha256_hex(content)}}}}};
  test_support::make_package(package, manifest.dump(), {{"files/data.txt", content}});

  try {
    apply_update(package, install, 7, builtin_trusted_keys().value());
    // FAIL leaves the test, so a wrongly accepted package is not signed and applied a second time.
    FAIL() << "an unsigned package was applied";
  } catch (const UpdateApplyError& error) {
    EXPECT_STREQ(error.what(), "更新包缺少签名文件：update.zip.sig");
  }
  EXPECT_FALSE(fs::exists(install / "assets"));
  EXPECT_FALSE(fs::exists(install / "data.txt"));

  // Package and arguments stay the same between the two calls; signing is the only difference, so
  // it alone accounts for the second call going through.
  make_delta::sign_package(package, make_delta::SigningKey(PRIVATE_KEY));
  apply_update(package, install, 7, builtin_trusted_keys().value());
  EXPECT_EQ(read_file(install / "data.txt"), content);
}

}  // namespace
}  // namespace updater
