/*
 * Decides whether a package accepts any base version, and words the refusal to sign one that does.
 * The check pulls the manifest text out of the zip with libarchive, parses it as JSON and tests
 * the base version code for -1. A failure at any of these stages gives false, so false does not
 * prove that the package names a particular base.
 */
#include "any_base.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "file_io.h"
#include "package/manifest.h"

namespace updater::make_delta {

namespace {

constexpr std::size_t MAX_MANIFEST_SIZE = std::size_t{64} << 20;
constexpr std::size_t READ_BLOCK = 65536;

// The package's name as the system spells it: bytes on POSIX systems, UTF-16 on Windows.
template <typename Char>
int open_named(archive* reader, const Char* name) {
  if constexpr (std::is_same_v<Char, wchar_t>) {
    return archive_read_open_filename_w(reader, name, READ_BLOCK);
  } else {
    return archive_read_open_filename(reader, name, READ_BLOCK);
  }
}

struct ArchiveFree {
  void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};

// The text of the member manifest.json, when the package has one that can be read.
std::optional<std::string> manifest_text(const std::filesystem::path& package) {
  const std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  // Enabling just the seekable zip reader makes libarchive go by the zip's central directory;
  // other archive formats fail to open.
  if (!reader || archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      open_named(reader.get(), native_file_name(package).c_str()) != ARCHIVE_OK) {
    return std::nullopt;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    // The match is exact and case-sensitive, so "sub/manifest.json" is passed over; with
    // duplicates, the first one listed decides.
    if (name == nullptr || std::string(name) != "manifest.json") {
      continue;
    }
    std::string text;
    char block[READ_BLOCK];
    for (;;) {
      const la_ssize_t count = archive_read_data(reader.get(), block, sizeof block);
      // The negative error count must be tested first, since the cast would turn it into a huge
      // size. Exactly 64 MiB (67108864 bytes) still passes.
      if (count < 0 || text.size() + static_cast<std::size_t>(count) > MAX_MANIFEST_SIZE) {
        return std::nullopt;
      }
      if (count == 0) {
        return text;
      }
      text.append(block, static_cast<std::size_t>(count));
    }
  }
  return std::nullopt;
}

}  // namespace

bool accepts_any_base(const std::filesystem::path& package) {
  const std::optional<std::string> text = manifest_text(package);
  if (!text) {
    return false;
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is_object() then
  // rejects.
  const nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("baseVersionCode")) {
    return false;
  }
  try {
    return base_version_code_in_range(manifest["baseVersionCode"]) == -1;
  } catch (const std::exception&) {
    return false;
  }
}

std::string any_base_refusal(const std::string& package) {
  return package +
         " has base version -1: signed, it installs onto any version, and whoever keeps a copy "
         "can replay it later onto a newer installation to take it back to this release. Give "
         "--allow-any-base to sign it all the same";
}

}  // namespace updater::make_delta
