#include "package/safe_extract.h"

#include <gtest/gtest.h>
#include <locale.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/update_error.h"
#include "entry_tree.h"
#include "folder_link_or_skip.h"
#include "test_support.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::make_zip;
using test_support::read_file;
using test_support::TempDir;
using test_support::tree_of;
using test_support::write_file;
using test_support::ZipLayout;
using test_support::ZipMember;
using test_support::ZipMethod;

constexpr const char* OUT_OF_BOUNDS = "差分包包含越界路径。";

ZipMember file(std::string name, std::string data, ZipMethod method = ZipMethod::deflate) {
  ZipMember member;
  member.name = std::move(name);
  member.data = std::move(data);
  member.method = method;
  return member;
}

ZipMember folder(std::string name) {
  ZipMember member = file(std::move(name), "", ZipMethod::stored);
  member.directory = true;
  return member;
}

ZipMember link_member(std::string name, std::string link_target, ZipMethod method) {
  ZipMember member = file(std::move(name), std::move(link_target), method);
  member.symlink = true;
  return member;
}

// A member whose name is written as these exact bytes with the UTF-8 flag clear.
ZipMember raw_named(std::string raw_name, std::string data) {
  ZipMember member = file("", std::move(data));
  member.raw_name = std::move(raw_name);
  return member;
}

// Content that spans several read blocks and mixes compressible text with noise.
std::string sample_content(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string content;
  while (content.size() < size) {
    if ((content.size() / 4096) % 2 == 0) {
      content += "line " + std::to_string(content.size()) + " of repetitive text\n";
    } else {
      content += static_cast<char>(random());
    }
  }
  content.resize(size);
  return content;
}

// A scratch folder holding the package and an empty target folder `work` beside it, so that a
// member escaping the target would show up in the scratch tree.
struct Scratch {
  Scratch() { fs::create_directory(target); }
  TempDir dir;
  fs::path package = dir / "package.zip";
  fs::path target = dir / "work";
};

// Runs the extraction, expecting the out-of-bounds refusal.
void expect_out_of_bounds(const fs::path& package, const fs::path& target) {
  try {
    safe_extract(package, target);
    ADD_FAILURE() << "no error";
  } catch (const UpdateApplyError& error) {
    EXPECT_STREQ(error.what(), OUT_OF_BOUNDS);
  }
}

// Runs the extraction, expecting a platform error (not the updater's own refusal); returns its
// message.
std::string platform_error_of(const fs::path& package, const fs::path& target) {
  try {
    safe_extract(package, target);
    ADD_FAILURE() << "no error";
  } catch (const UpdateApplyError& error) {
    ADD_FAILURE() << "raised as the updater's own refusal: " << error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// ---- reading every supported method --------------------------------------------------------

TEST(SafeExtract, ReadsEveryMethodByteForByteWithAndWithoutZip64) {
  const struct {
    ZipMethod method;
    const char* label;
  } methods[] = {{ZipMethod::stored, "stored"},
                 {ZipMethod::deflate, "deflate"},
                 {ZipMethod::bzip2, "bzip2"},
                 {ZipMethod::lzma, "lzma"}};
  const std::string big = sample_content(300 * 1024, 1);
  const std::string small = "small payload\n";
  for (bool zip64 : {false, true}) {
    for (const auto& m : methods) {
      SCOPED_TRACE(std::string(m.label) + (zip64 ? " zip64" : ""));
      Scratch s;
      make_zip(s.package,
               {file("manifest.json", "{}", m.method), file("files/big.bin", big, m.method),
                file("files/empty.txt", "", m.method),
                file("files/nested/deeper/small.txt", small, m.method)},
               zip64);
      safe_extract(s.package, s.target);
      const std::map<std::string, std::string> expected{{"manifest.json", "{}"},
                                                        {"files", "<folder>"},
                                                        {"files/big.bin", big},
                                                        {"files/empty.txt", ""},
                                                        {"files/nested", "<folder>"},
                                                        {"files/nested/deeper", "<folder>"},
                                                        {"files/nested/deeper/small.txt", small}};
      EXPECT_EQ(tree_of(s.target), expected);
    }
  }
}

// ---- names ----------------------------------------------------------------------------------

TEST(SafeExtract, ReadsUtf8NamesFlaggedAsSuch) {
  Scratch s;
  make_zip(s.package, {file("中文目录/更新说明.txt", "说明"), file("ü.txt", "umlaut"),
                       file("emoji-😀.bin", "x")});
  safe_extract(s.package, s.target);
  const std::map<std::string, std::string> expected{{"中文目录", "<folder>"},
                                                    {"中文目录/更新说明.txt", "说明"},
                                                    {"ü.txt", "umlaut"},
                                                    {"emoji-😀.bin", "x"}};
  EXPECT_EQ(tree_of(s.target), expected);
}

TEST(SafeExtract, ReadsUnflaggedNamesAsCodePage437) {
  const struct {
    std::string raw;
    std::map<std::string, std::string> tree;
  } cases[] = {{"\x81.txt", {{"ü.txt", "data"}}},
               {"caf\x82.txt", {{"café.txt", "data"}}},
               {"\xe1\x94\x9b\x9c.txt", {{"ßö¢£.txt", "data"}}},
               {"dir\x84/file.txt", {{"dirä", "<folder>"}, {"dirä/file.txt", "data"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree.begin()->first);
    Scratch s;
    make_zip(s.package, {raw_named(c.raw, "data")});
    safe_extract(s.package, s.target);
    EXPECT_EQ(tree_of(s.target), c.tree);
  }
}

TEST(SafeExtract, PlacesNamesWithBackslashesDotStepsAndDoubledSlashesInside) {
  const struct {
    const char* member;
    std::map<std::string, std::string> tree;
  } cases[] = {
      {"sub\\file.txt", {{"sub", "<folder>"}, {"sub/file.txt", "data"}}},
      {"a/../b.txt", {{"b.txt", "data"}}},
      {"./c.txt", {{"c.txt", "data"}}},
      {"d//e.txt", {{"d", "<folder>"}, {"d/e.txt", "data"}}},
      {"f/./g/../h.txt", {{"f", "<folder>"}, {"f/h.txt", "data"}}},
      {"...", {{"...", "data"}}},
      {"..x", {{"..x", "data"}}},
      {"ab:c", {{"ab:c", "data"}}},  // a colon that is not the second character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
#ifdef _WIN32
    // Windows keeps no name of dots alone (it drops trailing dots) and reads a colon as the start
    // of a stream name; the path rules refuse both in a manifest.
    if (std::string_view(c.member) == "..." || std::string_view(c.member) == "ab:c") {
      continue;
    }
#endif
    Scratch s;
    make_zip(s.package, {file(c.member, "data")});
    safe_extract(s.package, s.target);
    EXPECT_EQ(tree_of(s.target), c.tree);
  }
}

// ---- the guard ------------------------------------------------------------------------------

TEST(SafeExtract, RefusesOutOfBoundsMembersWithNothingWritten) {
  const struct {
    const char* name;
    bool is_folder;
  } cases[] = {
      {"../x.dll", false},         {"/x.dll", false}, {"C:/x.dll", false}, {"c:x.dll", false},
      {"\\..\\x", false},          {"..\\x", false},  {"\\", false},       {"a/../../x.dll", false},
      {"é:/x.dll", false},         {"中:x", false},   {"d:", false},       {"../", true},
      {"sub/../../escaped/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    write_file(s.target / "existing.txt", "already here");
    // The good members come first, so a guard that writes as it goes would leave them behind.
    make_zip(s.package, {file("manifest.json", "{}"), file("files/app.dll", "new"),
                         folder("folder/"), c.is_folder ? folder(c.name) : file(c.name, "evil")});
    const auto before = tree_of(s.dir.path());
    expect_out_of_bounds(s.package, s.target);
    EXPECT_EQ(tree_of(s.dir.path()), before);
  }
}

// On Windows the links are junctions, which lead as far as symbolic links do.
TEST(SafeExtract, ResolvesLinksAlreadyInTheTargetWhenChecking) {
  Scratch s;
  fs::create_directory(s.dir / "outside");
  MAKE_FOLDER_LINK(s.dir / "outside", s.target / "escape");
  MAKE_FOLDER_LINK(".", s.target / "self");
  make_zip(s.package, {file("self/inside.txt", "ok"), file("escape/planted.txt", "evil")});
  const auto before = tree_of(s.dir.path());
  expect_out_of_bounds(s.package, s.target);
  EXPECT_EQ(tree_of(s.dir.path()), before);

  // A link that stays inside is followed to where it leads.
  make_zip(s.package, {file("self/inside.txt", "ok")});
  safe_extract(s.package, s.target);
  EXPECT_EQ(read_file(s.target / "inside.txt"), "ok");
}

TEST(SafeExtract, AcceptsTheTargetSpelledThroughALinkOrWithExtraSteps) {
  Scratch s;
  MAKE_FOLDER_LINK(s.target, s.dir / "work-link");
  const std::map<std::string, std::string> expected{
      {"a.txt", "a"}, {"b", "<folder>"}, {"b/c.txt", "c"}};
  for (const fs::path& spelling :
       {s.dir / "work-link", s.dir / "work/", s.dir / "work-link/../work"}) {
    SCOPED_TRACE(spelling.string());
    fs::remove_all(s.target);
    fs::create_directory(s.target);
    make_zip(s.package, {file("sub/../a.txt", "a"), folder("./"), file("b/c.txt", "c")});
    safe_extract(s.package, spelling);
    EXPECT_EQ(tree_of(s.target), expected);
  }
}

// ---- folders, duplicates, links ----------------------------------------------------------------

TEST(SafeExtract, CreatesFolderMembersAndTakesTheTargetItselfAsAFolder) {
  Scratch s;
  make_zip(s.package, {folder("empty/"), folder("d1/d2/"), folder("./"), folder("x/../"),
                       folder("win\\"), file("d1/file.txt", "f")});
  safe_extract(s.package, s.target);
  const std::map<std::string, std::string> expected{{"empty", "<folder>"},
                                                    {"d1", "<folder>"},
                                                    {"d1/d2", "<folder>"},
                                                    {"d1/file.txt", "f"},
                                                    {"win", "<folder>"}};
  EXPECT_EQ(tree_of(s.target), expected);
}

TEST(SafeExtract, LaterMemberOfTheSameNameReplacesTheEarlierOne) {
  Scratch s;
  make_zip(s.package, {file("same.txt", "a much longer first version of the file"),
                       file("other.txt", "other"), file("same.txt", "second", ZipMethod::stored),
                       file("dir/x.txt", "one", ZipMethod::bzip2),
                       file("dir\\x.txt", "two", ZipMethod::lzma)});
  safe_extract(s.package, s.target);
  const std::map<std::string, std::string> expected{
      {"same.txt", "second"}, {"other.txt", "other"}, {"dir", "<folder>"}, {"dir/x.txt", "two"}};
  EXPECT_EQ(tree_of(s.target), expected);
}

TEST(SafeExtract, TakesTheUnicodePathWhenItsCrcMatchesTheStoredName) {
  struct Case {
    const char* label;
    ZipMember member;
    std::map<std::string, std::string> tree;  // empty: refused as out of bounds
  };
  ZipMember vouched = raw_named("\x81.txt", "data");
  vouched.unicode_path = "更新.txt";
  ZipMember wrong_crc = vouched;
  wrong_crc.unicode_path_bad_crc = true;
  ZipMember in_folder = raw_named("d\x84/a.txt", "data");
  in_folder.unicode_path = "目录\\a.txt";  // a backslash is a separator here too
  ZipMember escaping = raw_named("\x81.txt", "data");
  escaping.unicode_path = "../x.txt";
  ZipMember flagged = file("ü.txt", "data");  // the UTF-8 flag does not stop the field either
  flagged.unicode_path = "ü2.txt";
  const Case cases[] = {
      {"CRC matches", vouched, {{"更新.txt", "data"}}},
      {"CRC does not match", wrong_crc, {{"ü.txt", "data"}}},
      {"in a folder", in_folder, {{"目录", "<folder>"}, {"目录/a.txt", "data"}}},
      {"leaves the target", escaping, {}},
      {"UTF-8 flag set", flagged, {{"ü2.txt", "data"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    make_zip(s.package, {c.member});
    if (c.tree.empty()) {
      expect_out_of_bounds(s.package, s.target);
      EXPECT_TRUE(fs::is_empty(s.target));
    } else {
      safe_extract(s.package, s.target);
      EXPECT_EQ(tree_of(s.target), c.tree);
    }
  }
}

TEST(SafeExtract, FindsTheEndRecordBehindALongArchiveComment) {
  // libarchive looks for the end record in the last 16 KiB only.
  for (const std::size_t comment : {std::size_t{0}, std::size_t{20000}, std::size_t{65535}}) {
    for (const bool zip64 : {false, true}) {
      SCOPED_TRACE(std::to_string(comment) + (zip64 ? " zip64" : ""));
      Scratch s;
      make_zip(s.package, {file("a/b.txt", sample_content(70000, 3)), file("c.txt", "c")}, zip64,
               comment);
      safe_extract(s.package, s.target);
      const std::map<std::string, std::string> expected{
          {"a", "<folder>"}, {"a/b.txt", sample_content(70000, 3)}, {"c.txt", "c"}};
      EXPECT_EQ(tree_of(s.target), expected);
    }
  }
}

TEST(SafeExtract, GivesNewFilesTheRunBitsOfTheirUnixAttributesOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry no permission bits; a program runs by its name there";
#endif
  struct Case {
    int stored;  // -1: no Unix attributes
    fs::perms expected;
  };
  const Case cases[] = {
      {0755, static_cast<fs::perms>(0755)},
      {0700, static_cast<fs::perms>(0700)},
      {0600, static_cast<fs::perms>(0600)},
      {04755, static_cast<fs::perms>(0755)},  // never set-uid, set-gid or sticky
      {07777, static_cast<fs::perms>(0777)},
      {-1, static_cast<fs::perms>(0644)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Scratch s;
    ZipMember member = file("bin/tool", "#!/bin/sh\n");
    member.unix_mode = c.stored;
    ZipMember link = link_member("link", "tool", ZipMethod::stored);
    make_zip(s.package, {member, link});
    safe_extract(s.package, s.target);
    EXPECT_EQ(fs::status(s.target / "bin" / "tool").permissions(), c.expected);
    // A link member's bits (0777) say nothing about the text it becomes.
    EXPECT_EQ(fs::status(s.target / "link").permissions(), static_cast<fs::perms>(0644));
  }
}

TEST(SafeExtract, RefusesWhatTheVolumeCannotTakeBeforeWritingAnything) {
  constexpr std::uint64_t MARGIN = std::uint64_t{64} << 20;
  constexpr std::uint64_t DECLARED = 3000 + 1000;
  struct Case {
    const char* label;
    std::uint64_t available;
    std::string refusal;  // empty: extracted
  };
  const Case cases[] = {
      {"just enough", DECLARED + MARGIN, ""},
      {"one byte short", DECLARED + MARGIN - 1,
       "磁盘空间不足，无法安装更新：需要 65 MB，可用 64 MB。"},
      {"nothing free", 0, "磁盘空间不足，无法安装更新：需要 65 MB，可用 0 MB。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    make_zip(s.package,
             {file("a.bin", std::string(3000, 'a')), file("b.bin", std::string(1000, 'b'))});
    fs::path asked;
    const FreeSpaceQuery query = [&](const fs::path& folder) {
      asked = folder;
      return c.available;
    };
    if (c.refusal.empty()) {
      safe_extract(s.package, s.target, query);
      EXPECT_EQ(tree_of(s.target).size(), 2u);
    } else {
      try {
        safe_extract(s.package, s.target, query);
        ADD_FAILURE() << "no error";
      } catch (const UpdateApplyError& error) {
        EXPECT_EQ(std::string(error.what()), c.refusal);
      }
      EXPECT_TRUE(fs::is_empty(s.target));
    }
    EXPECT_EQ(asked, s.target);
  }
}

// An end record whose comment length runs one byte past the end of the file: libarchive reads
// the archive all the same, but the program's own reading of the central directory cannot place
// it, and without that reading neither the free-space check nor the stop at the declared size
// would apply. Such a package is refused before anything is written.
TEST(SafeExtract, RefusesAnArchiveWhoseEndRecordItCannotPlace) {
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "ZIP64" : "no ZIP64");
    Scratch s;
    // Declares 1,000 bytes, holds 1,000,000, on a volume with nothing free.
    ZipMember bomb = file("bomb.bin", std::string(1000000, '\0'));
    bomb.declared_size = 1000;
    ZipLayout layout;
    layout.zip64 = zip64;
    layout.comment_size = 10;
    layout.comment_overshoot = 1;
    make_zip(s.package, {bomb}, layout);
    const FreeSpaceQuery nothing_free = [](const fs::path&) { return std::uint64_t{0}; };
    try {
      safe_extract(s.package, s.target, nothing_free);
      ADD_FAILURE() << "no error";
    } catch (const UpdateApplyError& error) {
      ADD_FAILURE() << "raised as the updater's own refusal: " << error.what();
    } catch (const std::exception& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("end record"), std::string::npos) << message;
      EXPECT_NE(message.find(utf8_of(s.package)), std::string::npos) << message;
    }
    EXPECT_TRUE(fs::is_empty(s.target));
  }
}

// Layouts that other ZIP readers accept, and that both of the program's readers must read alike.
TEST(SafeExtract, ReadsArchiveLayoutsThatOtherReadersAccept) {
  const std::string zip64_end_signature = std::string("PK\x06\x06", 4);
  const ZipLayout plain;
  ZipLayout self_extracting;
  self_extracting.prefix = "MZ" + std::string(4094, '\x90');
  ZipLayout padded;
  padded.padding = 37;
  ZipLayout padded_zip64 = padded;
  padded_zip64.zip64 = true;
  ZipLayout zip64;
  zip64.zip64 = true;
  ZipLayout all_at_once = self_extracting;
  all_at_once.padding = 13;
  all_at_once.comment_size = 100;
  struct Case {
    const char* label;
    ZipLayout layout;
    std::string last_name;  // the last member's name, which lies right before the end records
  };
  const std::vector<Case> cases = {
      {"bytes in front of the archive (self-extracting)", self_extracting, "b.txt"},
      {"padding between members", padded, "b.txt"},
      {"padding between members, ZIP64", padded_zip64, "b.txt"},
  // Windows keeps no control character in a file name, so these names cannot be written there.
#ifndef _WIN32
      {"a name holding the ZIP64 end record's signature", plain,
       "x" + zip64_end_signature + ".bin"},
      {"a name holding the ZIP64 end record's signature, ZIP64", zip64,
       zip64_end_signature + ".bin"},
      {"self-extracting, padded, a comment and that name", all_at_once,
       zip64_end_signature + zip64_end_signature},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    make_zip(s.package,
             {file("a.txt", sample_content(70000, 1)),
              file("dir/c.txt", sample_content(5000, 3), ZipMethod::bzip2),
              file(c.last_name, "last", ZipMethod::stored)},
             c.layout);
    EXPECT_NO_THROW(safe_extract(s.package, s.target));
    const std::map<std::string, std::string> expected = {{"a.txt", sample_content(70000, 1)},
                                                         {"dir", "<folder>"},
                                                         {"dir/c.txt", sample_content(5000, 3)},
                                                         {c.last_name, "last"}};
    EXPECT_EQ(tree_of(s.target), expected);
  }
}

// `value` as `width` little-endian bytes.
std::string little_endian(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) {
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// A ZIP64 end locator of a one-disk archive whose ZIP64 end record lies at `record_offset`.
std::string zip64_locator(std::uint64_t record_offset) {
  return std::string("PK\x06\x07", 4) + little_endian(0, 4) + little_endian(record_offset, 8) +
         little_endian(1, 4);
}

// The ZIP64 locator's signature 20 bytes before the end record, where a locator lies, may just
// as well close the last member's name or comment. Those bytes are a locator only when the place
// they name holds a ZIP64 end record that ends where they begin; otherwise the archive is a plain
// one, as other readers take it. A record in its place must agree with the end record wherever
// the end record does not defer to it (all ones): one that disagrees reads two ways and is
// refused. An archive whose record is damaged is read as a plain one, and refused because the
// plain reading finds no central directory right before the end record.
TEST(SafeExtract, TakesAZip64LocatorOnlyWithItsRecordInPlace) {
  const std::string locator_signature("PK\x06\x07", 4);
  const std::string record_signature("PK\x06\x06", 4);
  const std::string fake_record = record_signature + std::string(52, 'r');
  // The archives have no archive comment: the end record is their last 22 bytes, and the 20
  // bytes before it end the last member's comment or, with ZIP64 records, are the locator.
  const auto locator_in_comment = [](std::function<std::uint64_t(const std::string&)> offset) {
    return [offset](std::string& zip) {
      zip.replace(zip.size() - 42, 20, zip64_locator(offset(zip)));
    };
  };
  const auto in_zip64_record = [&](std::size_t field, std::string bytes) {
    return [=](std::string& zip) {
      zip.replace(zip.rfind(record_signature) + field, bytes.size(), bytes);
    };
  };
  const std::string disagrees = "the ZIP64 end record does not agree with the end record";
  const std::string room_for_a_locator(20, '?');
  struct Case {
    const char* label;
    bool zip64;
    std::string last_name;
    std::string last_data;
    std::string last_comment;
    std::function<void(std::string&)> edit;  // of the archive as written, when set
    std::string refusal;                     // part of the message; empty: read and extracted
  };
  const std::vector<Case> cases = {
  // Windows keeps no control character in a file name, so this name cannot be written there.
#ifndef _WIN32
      {"a name ending in the signature and 16 more bytes",
       false,
       "x" + locator_signature + "0123456789abcdef",
       "last",
       "",
       {},
       ""},
#endif
      {"a comment holding a locator that points past the end of the file", false, "b.txt", "last",
       room_for_a_locator,
       locator_in_comment([](const std::string&) { return std::uint64_t{1} << 40; }), ""},
      {"a comment holding a locator that points at a local header", false, "b.txt", "last",
       room_for_a_locator, locator_in_comment([](const std::string&) { return 0; }), ""},
      {"a comment holding a locator that points at a record's signature far from the locator",
       false, "b.txt", fake_record, room_for_a_locator,
       locator_in_comment([&](const std::string& zip) { return zip.find(fake_record); }), ""},
      {"ZIP64 records", true, "b.txt", "last", "", {}, ""},
      {"ZIP64 records, the end record deferring every field to them", true, "b.txt", "last", "",
       [](std::string& zip) { zip.replace(zip.size() - 14, 12, std::string(12, '\xff')); }, ""},
      {"a ZIP64 record counting other members than the end record", true, "b.txt", "last", "",
       in_zip64_record(24, little_endian(2, 8) + little_endian(2, 8)), disagrees},
      {"a ZIP64 record placing the central directory elsewhere", true, "b.txt", "last", "",
       in_zip64_record(48, little_endian(0, 8)), disagrees},
      {"a ZIP64 record whose signature is damaged", true, "b.txt", "last", "",
       in_zip64_record(0, "pk"), "entry 0 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    ZipMember last = file(c.last_name, c.last_data, ZipMethod::stored);
    last.comment = c.last_comment;
    ZipLayout layout;
    layout.zip64 = c.zip64;
    make_zip(s.package,
             {file("a.txt", "first"), file("dir/c.txt", "second", ZipMethod::bzip2), last}, layout);
    if (c.edit) {
      std::string zip = read_file(s.package);
      c.edit(zip);
      write_file(s.package, zip);
    }
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(safe_extract(s.package, s.target));
      const std::map<std::string, std::string> expected = {{"a.txt", "first"},
                                                           {"dir", "<folder>"},
                                                           {"dir/c.txt", "second"},
                                                           {c.last_name, c.last_data}};
      EXPECT_EQ(tree_of(s.target), expected);
    } else {
      const std::string message = platform_error_of(s.package, s.target);
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      EXPECT_NE(message.find(utf8_of(s.package)), std::string::npos) << message;
      EXPECT_TRUE(fs::is_empty(s.target));
    }
  }
}

TEST(SafeExtract, StopsAMemberThatProducesMoreThanItDeclares) {
  // A 4 MB member that declares 1,000 bytes: the free-space check trusted the declaration.
  for (ZipMethod method : {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2}) {
    Scratch s;
    ZipMember member = file("big.bin", std::string(std::size_t{4} << 20, 'z'), method);
    member.declared_size = 1000;
    make_zip(s.package, {member});
    const std::string message = platform_error_of(s.package, s.target);
    EXPECT_NE(message.find("big.bin"), std::string::npos) << message;
    if (fs::exists(s.target / "big.bin")) {
      EXPECT_LE(fs::file_size(s.target / "big.bin"), 1000u);
    }
  }
}

TEST(SafeExtract, LibraryMessagesLoseTheirTrailingNewline) {
  // libarchive ends its message about a member shorter than declared with a newline.
  Scratch s;
  ZipMember member = file("short.bin", std::string(1000, 's'), ZipMethod::deflate);
  member.declared_size = 2000;
  make_zip(s.package, {member});
  const std::string message = platform_error_of(s.package, s.target);
  EXPECT_NE(message.find("wrong size"), std::string::npos) << message;
  ASSERT_FALSE(message.empty());
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back()))) << message;
}

TEST(SafeExtract, LinkMembersBecomeRegularFilesHoldingTheirTarget) {
  for (ZipMethod method : {ZipMethod::stored, ZipMethod::deflate, ZipMethod::lzma}) {
    Scratch s;
    const std::string absolute_target = utf8_of(s.dir / "outside");
    make_zip(s.package, {link_member("abs-link", absolute_target, method),
                         link_member("rel-link", "../outside/x", method)});
    safe_extract(s.package, s.target);
    // tree_of would show a link as "->" followed by its target.
    const std::map<std::string, std::string> expected{{"abs-link", absolute_target},
                                                      {"rel-link", "../outside/x"}};
    EXPECT_EQ(tree_of(s.target), expected);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.target / "abs-link")));
  }
}

TEST(SafeExtract, LinkMembersKeepTheBytesOfTheirTargetText) {
  // The name is ASCII, so the UTF-8 flag is clear and libarchive decodes the text as code page
  // 437; the file must hold the stored bytes, not that decoding.
  const std::string stored =
      "\x81"
      "ber/\xe4\xb8\xad";
  for (ZipMethod method : {ZipMethod::stored, ZipMethod::deflate}) {
    Scratch s;
    make_zip(s.package, {link_member("link", stored, method)});
    safe_extract(s.package, s.target);
    EXPECT_EQ(read_file(s.target / "link"), stored);
  }
}

TEST(SafeExtract, LinkMemberThatCannotBeUnpackedFailsWithNothingWritten) {
  // libarchive cannot unpack a bzip2-compressed link; the failure comes while the headers are
  // checked, so nothing is written.
  Scratch s;
  make_zip(s.package,
           {file("first.txt", "1"), link_member("link", "/etc/passwd", ZipMethod::bzip2)});
  const auto before = tree_of(s.dir.path());
  const std::string message = platform_error_of(s.package, s.target);
  EXPECT_NE(message.find(utf8_of(s.package)), std::string::npos) << message;
  EXPECT_NE(message.find("'link'"), std::string::npos) << message;
  EXPECT_EQ(tree_of(s.dir.path()), before);
}

TEST(SafeExtract, MemberBelowALinkMemberCannotReachThroughIt) {
  Scratch s;
  fs::create_directory(s.dir / "outside");
  make_zip(s.package, {link_member("escape", utf8_of(s.dir / "outside"), ZipMethod::stored),
                       file("escape/planted.txt", "evil")});
  const std::string message = platform_error_of(s.package, s.target);
  EXPECT_NE(message.find("escape/planted.txt"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(s.dir / "outside"));
  EXPECT_FALSE(fs::is_symlink(s.target / "escape"));
}

TEST(SafeExtract, RefusesFileMembersThatNameTheTargetItselfWithNothingWritten) {
  for (const char* name : {"", ".", "a/..", "sub/./..", "./."}) {
    SCOPED_TRACE(name);
    Scratch s;
    make_zip(s.package, {file("first.txt", "1"), file(name, "content"), file("last.txt", "2")});
    const auto before = tree_of(s.dir.path());
    const std::string message = platform_error_of(s.package, s.target);
    EXPECT_NE(message.find(utf8_of(s.package)), std::string::npos) << message;
    EXPECT_NE(message.find("'" + std::string(name) + "'"), std::string::npos) << message;
    EXPECT_EQ(tree_of(s.dir.path()), before);
  }
}

TEST(SafeExtract, DoesNotApplyStoredTimes) {
  // The fixture writer stores 2020-01-01 for every member.
  Scratch s;
  write_file(s.dir / "reference", "");
  make_zip(s.package, {file("file.txt", "x"), file("stored.txt", "y", ZipMethod::stored)});
  safe_extract(s.package, s.target);
  for (const char* name : {"file.txt", "stored.txt"}) {
    EXPECT_GE(fs::last_write_time(s.target / name), fs::last_write_time(s.dir / "reference"))
        << name;
  }
}

// ---- unreadable packages and members -----------------------------------------------------------

std::uint16_t read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

void write16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Offsets of a member's local header and central directory header.
struct Headers {
  std::size_t local = std::string::npos;
  std::size_t central = std::string::npos;
};

Headers find_headers(const std::string& zip, const std::string& name) {
  Headers found;
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && read16(zip, at + 26) == name.size() &&
        zip.compare(at + 30, name.size(), name) == 0) {
      found.local = at;
    }
    if (zip.compare(at, 4, "PK\x01\x02") == 0 && read16(zip, at + 28) == name.size() &&
        zip.compare(at + 46, name.size(), name) == 0) {
      found.central = at;
    }
  }
  if (found.local == std::string::npos || found.central == std::string::npos) {
    throw std::runtime_error("headers of " + name + " not found");
  }
  return found;
}

void set_encrypted_flag(std::string& zip, const Headers& h) {
  write16(zip, h.local + 6, read16(zip, h.local + 6) | 1);
  write16(zip, h.central + 8, read16(zip, h.central + 8) | 1);
}

TEST(SafeExtract, FailsOnDamagedOrUnsupportedMembersNamingPackageAndMember) {
  const struct {
    const char* label;
    std::function<void(std::string&, const Headers&)> damage;
    const char* reason;  // part of the message
    bool nothing_written;
  } cases[] = {
      {"CRC mismatch",
       [](std::string& zip, const Headers& h) {
         const std::size_t data =
             h.local + 30 + read16(zip, h.local + 26) + read16(zip, h.local + 28);
         zip[data + 5] = static_cast<char>(zip[data + 5] ^ 0x20);
       },
       "CRC", false},
      {"unsupported method",
       [](std::string& zip, const Headers& h) {
         write16(zip, h.local + 8, 1);  // shrink
         write16(zip, h.central + 10, 1);
       },
       "compression method", false},
      {"encrypted", set_encrypted_flag, "encrypted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    make_zip(s.package,
             {file("first.txt", "written before", ZipMethod::stored),
              file("files/victim.bin", "stored content of the victim", ZipMethod::stored),
              file("last.txt", "after", ZipMethod::stored)});
    std::string zip = read_file(s.package);
    c.damage(zip, find_headers(zip, "files/victim.bin"));
    write_file(s.package, zip);
    const auto before = tree_of(s.dir.path());
    const std::string message = platform_error_of(s.package, s.target);
    EXPECT_NE(message.find(utf8_of(s.package)), std::string::npos) << message;
    EXPECT_NE(message.find("'files/victim.bin'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    if (c.nothing_written) {
      EXPECT_EQ(tree_of(s.dir.path()), before);
    }
    EXPECT_FALSE(fs::exists(s.target / "last.txt"));
  }
}

TEST(SafeExtract, OutOfBoundsWinsOverAnEarlierEncryptedMember) {
  Scratch s;
  make_zip(s.package, {file("secret.txt", "x", ZipMethod::stored), file("../x.dll", "evil")});
  std::string zip = read_file(s.package);
  set_encrypted_flag(zip, find_headers(zip, "secret.txt"));
  write_file(s.package, zip);
  expect_out_of_bounds(s.package, s.target);
  EXPECT_TRUE(fs::is_empty(s.target));
}

TEST(SafeExtract, FailsOnMissingOrNonZipPackageNamingIt) {
  const struct {
    const char* label;
    std::function<void(const fs::path&)> make;
    const char* reason;  // part of the message
  } cases[] = {
      {"missing", [](const fs::path&) {}, "No such file or directory"},
      {"not a ZIP",
       [](const fs::path& p) { write_file(p, "this is plain text, not an archive\n"); },
       "Unrecognized archive format"},
      {"empty file", [](const fs::path& p) { write_file(p, ""); }, "Unrecognized archive format"},
      {"cut in half",
       [](const fs::path& p) {
         make_zip(p, {file("a.txt", sample_content(10000, 2))});
         const std::string zip = read_file(p);
         write_file(p, zip.substr(0, zip.size() / 2));
       },
       "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    const fs::path package = s.dir / path_from_utf8("更新包.zip");
    c.make(package);
    const std::string message = platform_error_of(package, s.target);
    EXPECT_NE(message.find(utf8_of(package)), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(s.target));
  }
}

// Only a regular file is read as a package, judged on the opened handle; the open never waits, so
// a FIFO without a writer is refused at once instead of hanging the update.
TEST(SafeExtract, RefusesAnythingButARegularFile) {
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path& dir)> make;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "update.zip");
         return dir / "update.zip";
       },
       "更新包不是普通文件：update.zip"},
#ifdef _WIN32
      {"a device", [](const fs::path&) { return fs::path("NUL"); }, "更新包不是普通文件：NUL"},
#else
      {"a device", [](const fs::path&) { return fs::path("/dev/null"); },
       "更新包不是普通文件：null"},
      {"a FIFO without a writer",
       [](const fs::path& dir) {
         const fs::path fifo = dir / "update.zip";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       "更新包不是普通文件：update.zip"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    const fs::path package = c.make(s.dir.path());
    try {
      safe_extract(package, s.target);
      ADD_FAILURE() << "no error";
    } catch (const UpdateApplyError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_TRUE(fs::is_empty(s.target));
  }
}

#ifdef _WIN32
// While the package is open, Windows lets nobody write to it, replace it or delete it, so the
// bytes whose signature was checked stay the bytes that are extracted.
TEST(SafeExtract, AnOpenPackageShutsOutWritersRenamesAndDeletions) {
  Scratch s;
  make_zip(s.package, {file("a.txt", "from the package")});
  write_file(s.dir / "other.zip", "another file");
  const PackageFile opened(s.package);
  const HANDLE writer =
      CreateFileW(s.package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
  }
  EXPECT_FALSE(
      MoveFileExW((s.dir / "other.zip").c_str(), s.package.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(DeleteFileW(s.package.c_str()));
  safe_extract(opened, s.target);
  EXPECT_EQ(tree_of(s.target), (std::map<std::string, std::string>{{"a.txt", "from the package"}}));
}
#endif

// ---- locale ----------------------------------------------------------------------------------

// A thread's own locale: uselocale on POSIX; on Windows the C runtime's per-thread switch.
int thread_locale_state() {
#ifdef _WIN32
  return _configthreadlocale(0);
#else
  return uselocale(locale_t{}) == LC_GLOBAL_LOCALE ? 0 : 1;
#endif
}

TEST(SafeExtract, LeavesProcessAndThreadLocalesAsTheyWere) {
  const std::string global_before = std::setlocale(LC_ALL, nullptr);
  const int thread_state_before = thread_locale_state();
#ifndef _WIN32
  ASSERT_EQ(thread_state_before, 0) << "the thread starts on the global locale";
#endif
  // Non-ASCII names come through although the process runs in a single-byte locale.
  ASSERT_EQ(static_cast<std::size_t>(MB_CUR_MAX), 1u);
  Scratch s;
  make_zip(s.package, {file("ü.txt", "u")});
  safe_extract(s.package, s.target);
  EXPECT_EQ(read_file(s.target / path_from_utf8("ü.txt")), "u");
  make_zip(s.package, {file("../x", "evil")});
  EXPECT_THROW(safe_extract(s.package, s.target), UpdateApplyError);
  EXPECT_THROW(safe_extract(s.dir / "missing.zip", s.target), std::exception);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), global_before);
  EXPECT_EQ(thread_locale_state(), thread_state_before);
  EXPECT_EQ(static_cast<std::size_t>(MB_CUR_MAX), 1u);
}

}  // namespace
}  // namespace updater
