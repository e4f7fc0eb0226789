/*
 * Pins down how an update manifest turns from bytes on disk into checked, typed values. The tests
 * follow the stages in turn: parsing the file into one JSON object, matching the format tag,
 * converting and comparing the base version, then reading files, deletions and launch path with
 * defaults for empty values. Two kinds of failure are kept apart: a refusal with a fixed message,
 * compared whole, and a platform error, whose message is searched for the detail that locates the
 * problem. The tests are mainly tables of cases, each traced by its name or JSON so that a failing
 * row can be found.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/update_error.h"
#include "error_capture.h"
#include "package/manifest.h"
#include "test_support.h"

namespace updater {
namespace {

using nlohmann::json;
using test_support::platform_error_of;
using test_support::refusal_of;
using test_support::TempDir;
using test_support::write_file;

const std::string FORMAT_REFUSED = "不是受支持的Varnel差分包。";
const std::string BASE_VERSION_REFUSED = "差分包基础版本与当前软件不一致。";

// The object around the arrays is one more level: a depth of 2 gives {"deep": [[]]}, which is
// three levels in all.
std::string nested_arrays(int depth) {
  return "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ReadManifestJson, ReadsOneObjectOfUtf8Text) {
  TempDir dir;
  // The 1000 arrays are the deepest nesting accepted under a key of the top object; the refusal
  // table below starts at 1001, so the two tests together fix the limit from both sides.
  write_file(dir / "manifest.json",
             "{\"format\": \"varnel-delta-v1\", \"files\": [{\"path\": \"中文/a.txt\"}],\n"
             " \"deep\": " +
                 std::string(1000, '[') + std::string(1000, ']') + "}");
  const json manifest = read_manifest_json(dir / "manifest.json");
  EXPECT_EQ(manifest["format"], "varnel-delta-v1");
  EXPECT_EQ(manifest["files"][0]["path"], "中文/a.txt");
}

TEST(ReadManifestJson, RefusesWhatIsNotOneUtf8JsonObjectNamingTheProblem) {
  struct Case {
    const char* what;
    std::string content;
    std::string detail;  // a part of the message that says what is wrong
  };
  // The offset counts bytes from 0: {"a": 1} fills 0 to 7, so the lone lead byte 0xC3 after it is
  // at 8. ED A0 80 would encode U+D800, a surrogate, which UTF-8 forbids. 1e400 is valid JSON
  // grammar but exceeds the largest double, about 1.8e308. The depth of 200000 checks that the
  // limit stops the parser early, rather than the call stack running out.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"invalid byte in a text", "{\"path\": \"a\xFF\"}", "not valid UTF-8"},
      {"invalid byte outside a text", "{\"a\": 1}\xC3", "offset 8"},
      {"UTF-16 byte-order mark", "\xFF\xFE{", "not valid UTF-8"},
      {"surrogate", "{\"a\": \"\xED\xA0\x80\"}", "not valid UTF-8"},
      {"empty file", "", "[json.exception.parse_error"},
      {"cut short", "{\"format\": ", "[json.exception.parse_error"},
      {"trailing text", "{} {}", "[json.exception.parse_error"},
      {"comment", "{} // note", "[json.exception.parse_error"},
      {"number overflow", "{\"baseVersionCode\": 1e400}", "number overflow"},
      {"array", "[]", "not array"},
      {"text", "\"varnel-delta-v1\"", "not string"},
      {"number", "12", "not number"},
      {"null", "null", "not null"},
      {"nested beyond the limit", nested_arrays(1001), "nested"},
      {"nested far beyond the limit", nested_arrays(200000), "nested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that no case can read the manifest of the one before.
    TempDir dir;
    write_file(dir / "manifest.json", c.content);
    const std::string message =
        platform_error_of([&] { read_manifest_json(dir / "manifest.json"); });
    EXPECT_NE(message.find("manifest.json"), std::string::npos) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

// Windows refuses to open a folder as a file with ERROR_ACCESS_DENIED; POSIX opens it and fails
// the read with EISDIR.
#ifdef _WIN32
constexpr const char* FOLDER_AS_FILE_ERROR = "Permission denied";
#else
// Part of the system's text for EISDIR, "Is a directory".
constexpr const char* FOLDER_AS_FILE_ERROR = "directory";
#endif

TEST(ReadManifestJson, MissingOrUnreadableFileIsAPlatformError) {
  TempDir dir;
  const std::string missing = platform_error_of([&] { read_manifest_json(dir / "manifest.json"); });
  EXPECT_NE(missing.find("manifest.json"), std::string::npos) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;

  std::filesystem::create_directory(dir / "folder");
  // The folder itself bears the name manifest.json, so the open or the read fails on something
  // that exists, unlike the missing file above.
  std::filesystem::create_directory(dir / "folder" / "manifest.json");
  const std::string folder =
      platform_error_of([&] { read_manifest_json(dir / "folder" / "manifest.json"); });
  EXPECT_NE(folder.find("manifest.json"), std::string::npos) << folder;
  EXPECT_NE(folder.find(FOLDER_AS_FILE_ERROR), std::string::npos) << folder;
}

TEST(CheckFormat, AcceptsOnlyTheExactFormatTag) {
  EXPECT_NO_THROW(check_format(json{{"format", "varnel-delta-v1"}}));
  // A missing key, a near miss in case or spacing, a value of another type and a top level that is
  // no object all have to end in the same refusal. The array around the right tag shows that the
  // value is not searched or converted to text, and the last row that a lookup in a non-object
  // does not escape as a JSON type error.
  const json refused[] = {
      json::object(),
      json{{"format", "varnel-delta-v2"}},
      json{{"format", "VARNEL-DELTA-V1"}},
      json{{"format", " varnel-delta-v1"}},
      json{{"format", ""}},
      json{{"format", nullptr}},
      json{{"format", 1}},
      json{{"format", json::array({"varnel-delta-v1"})}},
      json{{"Format", "varnel-delta-v1"}},
      json::array(),
  };
  for (const json& manifest : refused) {
    SCOPED_TRACE(manifest.dump());
    EXPECT_EQ(refusal_of([&] { check_format(manifest); }), FORMAT_REFUSED);
  }
}

TEST(BaseVersionCode, ConvertsWholeNumbersFractionsTruthValuesAndDecimalText) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json value;
    std::int64_t code;
  };
  // Fractions are cut toward zero, not rounded down: -1.5 gives -1 and -0.5 gives 0. Text may have
  // white space around it, one sign and leading zeros. Both ends of the 64-bit range are given as
  // number and as text, since a parser that builds the positive value first and negates it later
  // would overflow on the minimum.
  const Case cases[] = {
      {12, 12},
      {-1, -1},
      {0, 0},
      {json(std::uint64_t{42}), 42},
      {json(static_cast<std::uint64_t>(max)), max},
      {json(min), min},
      {12.9, 12},
      {-1.5, -1},
      {-0.5, 0},
      {12.0, 12},
      {1e18, 1000000000000000000},
      {true, 1},
      {false, 0},
      {"12", 12},
      {" -1 ", -1},
      {"+7", 7},
      {"\t42\r\n", 42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(base_version_code(c.value), c.code);
    // For a value that fits, both functions agree; they differ only in how they report one that
    // does not, as the next two tests show.
    EXPECT_EQ(base_version_code_in_range(c.value), c.code);
  }
}

TEST(BaseVersionCode, FailsWithAPlatformErrorNamingTheValue) {
  // Text must be a whole decimal number, so "12.5" fails although the JSON number 12.9 is accepted
  // and cut to 12. White space is allowed around the number but not within it or after its sign.
  const json values[] = {
      nullptr,        "",
      "   ",          "abc",
      "12.5",         "1e3",
      "+-1",          "-+1",
      "- 1",          "1 2",
      "0x10",         "12abc",
      "１２",  // full-width digits
      json::array(),  json::array({12}),
      json::object(), json{{"code", 12}},
  };
  for (const json& value : values) {
    SCOPED_TRACE(value.dump());
    const std::string message = platform_error_of([&] { base_version_code(value); });
    EXPECT_NE(message.find("baseVersionCode"), std::string::npos) << message;
    EXPECT_NE(message.find(value.dump()), std::string::npos) << message;
    // A value that is no number at all throws here; the empty optional is kept for numbers that
    // are too large, too small or not finite.
    EXPECT_THROW(base_version_code_in_range(value), std::invalid_argument);
  }
}

TEST(BaseVersionCode, NumbersBeyondSixtyFourBitsAreOutOfRangeNotUndefined) {
  // Converting such a double to a 64-bit integer is undefined behaviour, so the range has to be
  // checked first. The largest int64 rounds up to 2^63 as a double, so a test for "not above the
  // maximum" would let 9223372036854775808.0 through. NaN compares false with everything and would
  // slip past a check that only looks for values too small or too large.
  const json values[] = {
      json(std::uint64_t{9223372036854775808u}),
      json(std::numeric_limits<std::uint64_t>::max()),
      1e300,
      -1e300,
      9223372036854775808.0,
      -9223372036854777856.0,  // the next double below -2^63
      std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      "9223372036854775808",
      "-9223372036854775809",
      " 99999999999999999999999 ",
  };
  for (const json& value : values) {
    // JSON has no infinity or NaN, so the trace shows null for both of them.
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(base_version_code_in_range(value), std::nullopt);
    const std::string message = platform_error_of([&] { base_version_code(value); });
    EXPECT_NE(message.find("outside the range"), std::string::npos) << message;
  }
}

TEST(CheckBaseVersion, AcceptsAnyInstallationOrTheCurrentCode) {
  struct Case {
    json manifest;
    std::int64_t current;
    bool accepted;
  };
  // A code of -1 fits any installation, and conversion comes before the comparison: -1.5 becomes
  // -1 and passes, while 11.9 becomes 11 and does not match 12. An absent key counts as -2, which
  // has no special meaning: it matches only a current code of -2. In the last rows, 2^64 - 1 would
  // wrap to -1 and so fit any installation, and 1e300 clamped to the maximum would match the
  // current code.
  const Case cases[] = {
      {{{"baseVersionCode", -1}}, 12, true},
      {{{"baseVersionCode", " -1 "}}, 12, true},
      {{{"baseVersionCode", -1.5}}, 12, true},
      {{{"baseVersionCode", 12}}, 12, true},
      {{{"baseVersionCode", 12.9}}, 12, true},
      {{{"baseVersionCode", "12"}}, 12, true},
      {{{"baseVersionCode", true}}, 1, true},
      {{{"baseVersionCode", 13}}, 12, false},
      {{{"baseVersionCode", 11.9}}, 12, false},
      {{{"baseVersionCode", -2}}, 12, false},
      {json::object(), 12, false},
      {json::object(), -2, true},
      {{{"baseVersionCode", std::numeric_limits<std::int64_t>::max()}},
       std::numeric_limits<std::int64_t>::max(),
       true},
      // Beyond 64 bits: refused as a mismatch, whatever the current code.
      {{{"baseVersionCode", 1e300}}, std::numeric_limits<std::int64_t>::max(), false},
      {{{"baseVersionCode", "18446744073709551615"}}, -1, false},
      {{{"baseVersionCode", json(std::numeric_limits<std::uint64_t>::max())}}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.dump() + " current " + std::to_string(c.current));
    if (c.accepted) {
      EXPECT_NO_THROW(check_base_version(c.manifest, c.current));
    } else {
      EXPECT_EQ(refusal_of([&] { check_base_version(c.manifest, c.current); }),
                BASE_VERSION_REFUSED);
    }
  }
}

TEST(CheckBaseVersion, NullOrTextIsAPlatformErrorNotAbsence) {
  for (const json& value : {json(nullptr), json("twelve"), json("")}) {
    SCOPED_TRACE(value.dump());
    // The key is present here, so its value must be converted and must fail; treating null like a
    // missing key would turn this into a match or a plain refusal.
    const json manifest = {{"baseVersionCode", value}};
    // Even a current code of -2, which an absent key would match.
    const std::string message = platform_error_of([&] { check_base_version(manifest, -2); });
    EXPECT_NE(message.find("baseVersionCode"), std::string::npos) << message;
  }
}

TEST(ManifestValues, EmptyValuesAndTheirText) {
  struct Case {
    json value;
    bool empty;
    std::string text;
  };
  // Each empty value has empty text, not its JSON form, so null and 0 do not become "null" and
  // "0". A string gives its characters without quotes or escapes, so the backslash stays single;
  // other values give compact JSON. A single space is not empty, since nothing is trimmed.
  const Case cases[] = {
      {nullptr, true, ""},
      {false, true, ""},
      {0, true, ""},
      {json(std::uint64_t{0}), true, ""},
      {0.0, true, ""},
      {-0.0, true, ""},
      {"", true, ""},
      {json::array(), true, ""},
      {json::object(), true, ""},
      {true, false, "true"},
      {1, false, "1"},
      {-3, false, "-3"},
      {1.5, false, "1.5"},
      {"abc", false, "abc"},
      {" ", false, " "},
      {"中文\\a", false, "中文\\a"},
      {json::array({1, "a"}), false, "[1,\"a\"]"},
      {json{{"a", 1}}, false, "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(is_empty_value(c.value), c.empty);
    EXPECT_EQ(value_text(c.value), c.text);
  }
}

// Path, payload and base path stay JSON, so a value of the wrong type is still visible after
// reading; mode and the digests are already turned into text.
struct ExpectedEntry {
  json path;
  std::string mode;
  json payload;
  json base_path;
  std::string base_sha256;
  std::string sha256;
};

TEST(ReadManifestEntries, FileEntriesTakeTheirDefaults) {
  struct Case {
    json element;
    ExpectedEntry expected;
  };
  // An empty mode becomes "replace", an empty payload null, and an empty base path takes over the
  // path, whatever that is: 5 gives 5, and a missing path leaves both null. The path itself has no
  // default, so "" stays "" rather than null. Digests are put in lower case, which lets "0A1B2C"
  // match a digest written in lower-case hex.
  const Case cases[] = {
      {{{"path", "a.txt"}}, {"a.txt", "replace", nullptr, "a.txt", "", ""}},
      {{{"path", "a.txt"},
        {"mode", ""},
        {"payload", ""},
        {"basePath", ""},
        {"baseSha256", ""},
        {"sha256", ""}},
       {"a.txt", "replace", nullptr, "a.txt", "", ""}},
      {{{"path", "a.txt"}, {"mode", nullptr}, {"payload", nullptr}, {"basePath", nullptr}},
       {"a.txt", "replace", nullptr, "a.txt", "", ""}},
      {{{"path", "a.txt"}, {"mode", false}, {"payload", 0}, {"basePath", json::object()}},
       {"a.txt", "replace", nullptr, "a.txt", "", ""}},
      {{{"path", "bin\\a.dll"},
        {"mode", "bsdiff"},
        {"payload", "patches/a.patch"},
        {"basePath", "old/a.dll"},
        {"baseSha256", "0A1B2C"},
        {"sha256", "ABCDEF0123"}},
       {"bin\\a.dll", "bsdiff", "patches/a.patch", "old/a.dll", "0a1b2c", "abcdef0123"}},
      // Case of the mode is kept, so that only the exact names are supported later.
      {{{"mode", "Replace"}}, {nullptr, "Replace", nullptr, nullptr, "", ""}},
      // White space around a digest stays, so that such a digest never matches.
      {{{"path", "a"}, {"sha256", " ABC "}}, {"a", "replace", nullptr, "a", "", " abc "}},
      // Values of other types keep their raw JSON, or become their text.
      {{{"path", 5}, {"mode", 7}, {"sha256", 12}, {"baseSha256", true}},
       {5, "7", nullptr, 5, "true", "12"}},
      {{{"path", ""}}, {"", "replace", nullptr, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element.dump());
    const Manifest manifest = read_manifest_entries({{"files", json::array({c.element})}});
    // Stops the case before files[0] is read from a list that may be empty.
    ASSERT_EQ(manifest.files.size(), 1u);
    const FileEntry& entry = manifest.files[0];
    EXPECT_EQ(entry.path, c.expected.path);
    EXPECT_EQ(entry.mode, c.expected.mode);
    EXPECT_EQ(entry.payload, c.expected.payload);
    EXPECT_EQ(entry.base_path, c.expected.base_path);
    EXPECT_EQ(entry.base_sha256, c.expected.base_sha256);
    EXPECT_EQ(entry.sha256, c.expected.sha256);
  }
}

TEST(ReadManifestEntries, KeepsFilesAndDeletionsInOrder) {
  // In the raw string the two backslashes are a JSON escape for one, and in the expected list they
  // are a C++ escape for one, so both mean old\y.txt. Deletions are kept unchecked at this stage,
  // even the number and the empty text, and an unknown key is ignored.
  const json manifest = json::parse(R"({
    "files": [{"path": "b.txt"}, {"path": "a.txt"}, {"path": "c.txt"}],
    "delete": ["old/x.txt", 5, "", "old\\y.txt"],
    "launchPath": "bin/app.exe",
    "unknown": {"ignored": true}
  })");
  const Manifest read = read_manifest_entries(manifest);
  ASSERT_EQ(read.files.size(), 3u);
  EXPECT_EQ(read.files[0].path, "b.txt");
  EXPECT_EQ(read.files[1].path, "a.txt");
  EXPECT_EQ(read.files[2].path, "c.txt");
  EXPECT_EQ(read.deletions, (std::vector<json>{"old/x.txt", 5, "", "old\\y.txt"}));
  EXPECT_EQ(read.launch_path, "bin/app.exe");
}

TEST(ReadManifestEntries, EmptyOrAbsentListsGiveNothing) {
  // Any empty value stands for an empty list, even an empty object; an object with content is
  // refused as no array in the shapes test below.
  for (const json& empty :
       {json(nullptr), json(false), json(0), json(""), json::array(), json::object()}) {
    SCOPED_TRACE(empty.dump());
    const Manifest read = read_manifest_entries({{"files", empty}, {"delete", empty}});
    EXPECT_TRUE(read.files.empty());
    EXPECT_TRUE(read.deletions.empty());
  }
  const Manifest bare = read_manifest_entries(json::object());
  EXPECT_TRUE(bare.files.empty());
  EXPECT_TRUE(bare.deletions.empty());
}

TEST(ReadManifestEntries, LaunchPathDefaultsToTheMainProgram) {
  struct Case {
    json manifest;
    json launch_path;
  };
  // Empty values, 0 among them, give the default, while 5 is kept as a number and not turned into
  // text.
  const Case cases[] = {
      {json::object(), "Ostrelle.exe"},
      {{{"launchPath", nullptr}}, "Ostrelle.exe"},
      {{{"launchPath", ""}}, "Ostrelle.exe"},
      {{{"launchPath", 0}}, "Ostrelle.exe"},
      {{{"launchPath", "bin\\Other.exe"}}, "bin\\Other.exe"},
      {{{"launchPath", 5}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.dump());
    EXPECT_EQ(read_manifest_entries(c.manifest).launch_path, c.launch_path);
  }
}

TEST(ReadManifestEntries, WrongShapesAreAPlatformErrorSayingWhere) {
  struct Case {
    json manifest;
    std::string detail;
  };
  // Values that are neither empty nor an array are refused, so true fails where false would mean
  // an empty list. Indexes count from 0 and name the element at fault: with two good entries
  // before it, the null is files[2].
  const Case cases[] = {
      {{{"files", "a.txt"}}, "files must be an array"},
      {{{"files", 3}}, "files must be an array"},
      {{{"files", true}}, "files must be an array"},
      {{{"files", {{"path", "a.txt"}}}}, "files must be an array"},
      {{{"files", json::array({"a.txt"})}}, "files[0]"},
      {{{"files", json::array({json{{"path", "a"}}, 3})}}, "files[1]"},
      {{{"files", json::array({json{{"path", "a"}}, json{{"path", "b"}}, nullptr})}}, "files[2]"},
      {{{"files", json::array({json::array()})}}, "files[0]"},
      {{{"delete", "old.txt"}}, "delete must be an array"},
      {{{"delete", true}}, "delete must be an array"},
      {{{"delete", {{"path", "old.txt"}}}}, "delete must be an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.dump());
    const std::string message = platform_error_of([&] { read_manifest_entries(c.manifest); });
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace updater
