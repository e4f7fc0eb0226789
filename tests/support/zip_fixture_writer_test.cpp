// The ZIP fixture writer read back by libarchive directly, apart from the engine: the package
// tests can only be trusted if their fixtures are what they claim to be.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/archive_names.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::make_zip;
using test_support::ZipMember;
using test_support::ZipMethod;

struct ReadEntry {
  std::string name;
  unsigned type = 0;
  unsigned permissions = 0;
  std::string content;  // the data, or the target of a link
  std::time_t modified = 0;

  bool operator==(const ReadEntry&) const = default;
};

void PrintTo(const ReadEntry& e, std::ostream* out) {
  *out << e.name << " type " << std::oct << e.type << " mode " << e.permissions << std::dec << " "
       << e.content.size() << " bytes, modified " << e.modified;
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Every entry as libarchive's seekable ZIP reader sees it, reading names that lack the UTF-8
// flag as code page 437 the way the engine does, and taking their UTF-8 form as the engine does
// on each system (through a UTF-8 locale on POSIX, from the UTF-16 form on Windows).
std::string utf8_or_throw(const std::optional<std::string>& text, const char* what) {
  if (!text) {
    throw std::runtime_error(std::string("no UTF-8 form of a member's ") + what);
  }
  return *text;
}

std::vector<ReadEntry> read_back(const fs::path& zip) {
  const updater::MemberNameDecoding utf8_names;
  ArchiveReader reader(archive_read_new(), archive_read_free);
  if (archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      archive_read_set_options(reader.get(), "zip:hdrcharset=CP437") != ARCHIVE_OK ||
      archive_read_open_filename(reader.get(), zip.string().c_str(), 16384) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(reader.get()));
  }
  std::vector<ReadEntry> entries;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    ReadEntry read;
    read.name = utf8_or_throw(updater::member_pathname_utf8(entry), "name");
    read.type = archive_entry_filetype(entry);
    read.permissions = archive_entry_perm(entry);
    read.modified = archive_entry_mtime(entry);
    if (read.type == AE_IFLNK) {
      read.content = utf8_or_throw(updater::member_symlink_utf8(entry), "link target");
    } else {
      char buffer[16384];
      la_ssize_t count = 0;
      while ((count = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
        read.content.append(buffer, static_cast<std::size_t>(count));
      }
      if (count < 0) {  // a CRC mismatch shows here
        throw std::runtime_error(read.name + ": " + archive_error_string(reader.get()));
      }
    }
    entries.push_back(read);
  }
  if (status != ARCHIVE_EOF) {
    throw std::runtime_error(archive_error_string(reader.get()));
  }
  return entries;
}

std::string sample_text(std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line * 2654435761u % 100003) + " of the sample\n";
  }
  text.resize(size);
  return text;
}

TEST(ZipFixtureWriter, LibarchiveReadsBackEveryMethodAndMemberKindWithAndWithoutZip64) {
  // DOS times carry no zone; readers take them as local time.
  std::tm new_year{};
  new_year.tm_year = 2020 - 1900;
  new_year.tm_mday = 1;
  new_year.tm_isdst = -1;
  const std::time_t fixed_date = std::mktime(&new_year);
  const std::string text = sample_text(200 * 1024);

  const struct {
    ZipMember member;
    ReadEntry expected;
  } cases[] = {
      {{.name = "stored.txt", .data = text, .method = ZipMethod::stored},
       {"stored.txt", AE_IFREG, 0644, text}},
      {{.name = "deflate.txt", .data = text, .method = ZipMethod::deflate},
       {"deflate.txt", AE_IFREG, 0644, text}},
      {{.name = "bzip2.txt", .data = text, .method = ZipMethod::bzip2},
       {"bzip2.txt", AE_IFREG, 0644, text}},
      {{.name = "lzma.txt", .data = text, .method = ZipMethod::lzma},
       {"lzma.txt", AE_IFREG, 0644, text}},
      // Read as code page 437 had the UTF-8 flag been left clear.
      {{.name = "中文/ü.txt", .data = "utf-8"}, {"中文/ü.txt", AE_IFREG, 0644, "utf-8"}},
      // Read as UTF-8 (and refused, 0x82 cannot start a character) had the flag been set.
      {{.data = "cp437", .raw_name = "caf\x82.txt"}, {"café.txt", AE_IFREG, 0644, "cp437"}},
      {{.name = "folder/", .method = ZipMethod::stored, .directory = true},
       {"folder/", AE_IFDIR, 0755, ""}},
      {{.name = "link", .data = "../outside", .method = ZipMethod::stored, .symlink = true},
       {"link", AE_IFLNK, 0777, "../outside"}},
  };
  std::vector<ZipMember> members;
  std::vector<ReadEntry> expected;
  for (const auto& c : cases) {
    members.push_back(c.member);
    expected.push_back(c.expected);
    expected.back().modified = fixed_date;
  }
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "classic");
    test_support::TempDir dir;
    const fs::path zip = dir / "fixture.zip";
    make_zip(zip, members, zip64);
    EXPECT_EQ(read_back(zip), expected);
    // Only when the headers defer the sizes to ZIP64 fields does reading them back above prove
    // that those fields were found, rather than classic ones.
    const std::string bytes = test_support::read_file(zip);
    const std::string deferred_sizes(8, '\xff');
    EXPECT_EQ(bytes.compare(18, 8, deferred_sizes) == 0, zip64);
    EXPECT_EQ(bytes.find("PK\x06\x07") != std::string::npos, zip64);  // ZIP64 end locator
  }
}

}  // namespace
