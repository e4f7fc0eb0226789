#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/update_error.h"
#include "base/utf8.h"
#include "error_capture.h"
#include "package/path_rules.h"

namespace updater {
namespace {

using nlohmann::json;
using test_support::refusal_of;

const std::string UNSAFE = "更新清单包含不安全路径：";
const std::string USER_DATA = "更新清单试图覆盖用户数据：";
const std::string RUNTIME_DATA = "更新清单试图覆盖运行数据：";

// A copy of `text` in a heap block of exactly its size, without the terminating zero of a
// std::string, so that a sanitizer build catches any read past its end.
class ExactText {
 public:
  explicit ExactText(const std::string& text)
      : block_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    std::copy(text.begin(), text.end(), block_.get());
  }
  std::string_view view() const { return {block_.get(), size_}; }

 private:
  std::unique_ptr<char[]> block_;
  std::size_t size_;
};

std::string native_form(std::string generic) {
  std::replace(generic.begin(), generic.end(), '/',
               static_cast<char>(std::filesystem::path::preferred_separator));
  return generic;
}

struct Accepted {
  std::string value;
  std::vector<std::string> components;
  std::string generic;  // the forward-slash form
};

TEST(SafeRelative, AcceptsAndSplitsIntoComponents) {
  const Accepted cases[] = {
      {"\\assets\\logo.png", {"assets", "logo.png"}, "assets/logo.png"},
      {"//assets//logo.png", {"assets", "logo.png"}, "assets/logo.png"},
      {"./a/./b/", {"a", "b"}, "a/b"},
      {"a\\/\\b", {"a", "b"}, "a/b"},
      {"//server/share/x", {"server", "share", "x"}, "server/share/x"},
      {".", {}, "."},
      {"./", {}, "."},
      {".\\.//./", {}, "."},
      {"..x", {"..x"}, "..x"},
      {"Assets/Logo.PNG", {"Assets", "Logo.PNG"}, "Assets/Logo.PNG"},
      {"中", {"中"}, "中"},
      {"é", {"é"}, "é"},
      {"中文目录/文件 名.txt", {"中文目录", "文件 名.txt"}, "中文目录/文件 名.txt"},
      // Names that only resemble what Windows reads otherwise.
      {"a.b.c/ x", {"a.b.c", " x"}, "a.b.c/ x"},
      {"console.txt", {"console.txt"}, "console.txt"},
      {"com10.txt", {"com10.txt"}, "com10.txt"},
      {"lpt0", {"lpt0"}, "lpt0"},
      {"nulls/aux-data", {"nulls", "aux-data"}, "nulls/aux-data"},
      {"backups~1x", {"backups~1x"}, "backups~1x"},
      {"a~b.txt", {"a~b.txt"}, "a~b.txt"},
      {"longer~1.json", {"longer~1.json"}, "longer~1.json"},
      {"file~1.json5", {"file~1.json5"}, "file~1.json5"},
      // The protected prefixes cover only what lies below the two folders, at the top.
      {"账号文件夹", {"账号文件夹"}, "账号文件夹"},
      {"账号文件夹/", {"账号文件夹"}, "账号文件夹"},
      {"assets/账号文件夹/a.json", {"assets", "账号文件夹", "a.json"}, "assets/账号文件夹/a.json"},
      {"账号文件夹2/a.json", {"账号文件夹2", "a.json"}, "账号文件夹2/a.json"},
      {"任务表格目录", {"任务表格目录"}, "任务表格目录"},
      // The exact set names files, not what lies below or beside them.
      {"assets/config.json.bak", {"assets", "config.json.bak"}, "assets/config.json.bak"},
      {"assets/config.json/x", {"assets", "config.json", "x"}, "assets/config.json/x"},
      {"config.json", {"config.json"}, "config.json"},
      // The runtime-data suffixes look only at the very end.
      {"cache.db/readme.txt", {"cache.db", "readme.txt"}, "cache.db/readme.txt"},
      {"changelog", {"changelog"}, "changelog"},
      {"app.log.1", {"app.log.1"}, "app.log.1"},
      {"x.dbx", {"x.dbx"}, "x.dbx"},
      {"catalog", {"catalog"}, "catalog"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.value);
    RelativePath relative;
    ASSERT_NO_THROW(relative = safe_relative(c.value));
    EXPECT_EQ(relative.components(), c.components);
    EXPECT_EQ(relative.empty(), c.components.empty());
    EXPECT_EQ(relative.generic_text(), c.generic);
    EXPECT_EQ(relative.native_text(), native_form(c.generic));
  }
}

struct Refused {
  std::string value;
  std::string message;  // the message before the quoted value
};

TEST(SafeRelative, RefusesWithTheFirstMatchingRuleQuotingTheValueUnchanged) {
  const Refused cases[] = {
      // Nothing left once the leading separators are gone.
      {"", UNSAFE},
      {"/", UNSAFE},
      {"\\", UNSAFE},
      {"/\\//\\", UNSAFE},
      // ".." anywhere, even where the result would stay inside.
      {"..", UNSAFE},
      {"../x", UNSAFE},
      {"..\\x", UNSAFE},
      {"x/..", UNSAFE},
      {"a/../b", UNSAFE},
      {"./a/b/../../..", UNSAFE},
      // Drive designators, with or without a separator after them, and absolute paths.
      {"C:/Windows/x.dll", UNSAFE},
      {"C:x.dll", UNSAFE},
      {"\\C:\\x.dll", UNSAFE},
      {"d:", UNSAFE},
      {"é:/x", UNSAFE},
      {"中:x", UNSAFE},
      {"😀:", UNSAFE},
      // A drive further in would replace the folder the path is joined to on Windows.
      {"./C:/Windows/x.dll", UNSAFE},
      {"a/D:/x", UNSAFE},
      {"a\\中:", UNSAFE},
      // The unsafe rule comes before the user-data and runtime-data rules.
      {"../账号文件夹/a.db", UNSAFE},
      {"C:/assets/config.json", UNSAFE},
      // Names that Windows does not keep as written, refused on every system so that one package
      // behaves alike everywhere. Each reaches another file than its text says.
      {"assets/config.json.", UNSAFE},  // the trailing dot is dropped
      {"assets/config.json ", UNSAFE},  // so is a trailing space
      {"assets/config.json. .", UNSAFE},
      {"assets./config.json", UNSAFE},
      {"x../y", UNSAFE},
      {"...", UNSAFE},
      {"assets/config.json::$DATA", UNSAFE},  // the file's own content stream
      {"assets/config.json:x", UNSAFE},       // another stream of the file
      {"ab:c", UNSAFE},
      {"dir/ab:c", UNSAFE},
      {"a<b", UNSAFE},
      {"a>b", UNSAFE},
      {"a\"b", UNSAFE},
      {"a|b", UNSAFE},
      {"a?b", UNSAFE},
      {"a*b", UNSAFE},
      {"a\tb", UNSAFE},
      {"a\x1F", UNSAFE},
      {"CON", UNSAFE},  // devices, with any extension and in any letter case
      {"nul", UNSAFE},
      {"bin/NUL.dll", UNSAFE},
      {"COM1.txt", UNSAFE},
      {"lpt9.tar.gz", UNSAFE},
      {"Aux", UNSAFE},
      {"prn.json", UNSAFE},
      {"CON .txt", UNSAFE},
      {"conin$", UNSAFE},
      {"CONOUT$.x", UNSAFE},
      {"COM\u00B9", UNSAFE},
      {"lpt\u00B3.log", UNSAFE},
      {"assets/CONFIG~1.JSO", UNSAFE},  // the 8.3 alias of assets/config.json
      {"PUBLIS~1.DB", UNSAFE},
      {"a~12", UNSAFE},
      {"backup~1", UNSAFE},
      // User data: the exact set, compared without regard to letter case, after normalising.
      {"ASSETS\\Config.JSON", USER_DATA},
      {"assets/运行日志.TXT", USER_DATA},
      {"/assets/./config.json", USER_DATA},
      {"assets//config.json/", USER_DATA},
      // The exact set is tested before the runtime-data suffixes.
      {"assets/publish_records.db", USER_DATA},
      {"Assets/Violation_Monitor.DB", USER_DATA},
      // Everything below the two protected folders.
      {"账号文件夹/a.json", USER_DATA},
      {".//账号文件夹//a.json", USER_DATA},
      {"\\任务表格目录\\list.xlsx", USER_DATA},
      {"账号文件夹/sub/x.db", USER_DATA},
      // Runtime data: the last component ends in ".db" or ".log", whatever its case.
      {"data/cache.DB", RUNTIME_DATA},
      {"logs/App.Log", RUNTIME_DATA},
      {"cache.db/", RUNTIME_DATA},
      {"payloads/app.log", RUNTIME_DATA},
      {".db", RUNTIME_DATA},
      {"assets/运行日志.log", RUNTIME_DATA},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(refusal_of([&] { safe_relative(c.value); }), c.message + c.value);
  }
}

// Windows opens the device for a path whose last name is reserved, and a file below such a name
// ("x\CON\y.dll") needs a folder of that name made first, which is such a path: the names are
// refused wherever they stand, not only at the end.
TEST(SafeRelative, RefusesDeviceNamesInEveryComponent) {
  const std::string devices[] = {"CON",     "prn",      "Aux",         "nul",       "COM1",
                                 "com9",    "LPT1",     "lpt9",        "CONIN$",    "conout$",
                                 "NUL.txt", "con .dll", "Com1.tar.gz", "COM\u00B2", "lpt\u00B9.x"};
  for (const std::string& device : devices) {
    const std::string values[] = {
        device,
        device + "/app.dll",
        "bin/" + device,
        "bin/" + device + "/app.dll",
        "a\\" + device + "\\b\\c.txt",
        "./" + device + "/",
    };
    for (const std::string& value : values) {
      SCOPED_TRACE(value);
      EXPECT_EQ(refusal_of([&] { safe_relative(value); }), UNSAFE + value);
      EXPECT_EQ(refusal_of([&] { safe_relative(json(value)); }), UNSAFE + value);
    }
  }
}

TEST(SafeRelative, RefusesTextThatIsNotUtf8) {
  const std::string values[] = {
      "\xFF",              // never valid
      "a/\xC3",            // a sequence cut short by the end
      "\xC3",              // cut short as the very first character
      "\xE4\xB8",          // a three-byte sequence cut short
      "\xC3:",             // a lead byte followed by ":" is not a character followed by ":"
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80.txt",  // a surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\x80x",             // a stray continuation byte
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    EXPECT_EQ(refusal_of([&] { safe_relative(value); }), UNSAFE + value);
  }
}

// The file system ends a name at a NUL byte: what follows it must not hide a protected name.
TEST(SafeRelative, RefusesTextHoldingANulByte) {
  using namespace std::string_literals;
  const std::string values[] = {
      "assets/config.json\0"s, "assets/config.json\0.txt"s, "data/cache.db\0x"s, "\0"s, "a\0/b"s,
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    // An error's text is a C string, so the quoted value ends at the NUL too.
    const std::string shown = UNSAFE + value.substr(0, value.find('\0'));
    EXPECT_EQ(refusal_of([&] { safe_relative(value); }), shown);
    EXPECT_EQ(refusal_of([&] { safe_relative(json(value)); }), shown);
  }
}

TEST(SafeRelative, ManifestValuesAreTakenByTheirText) {
  struct Case {
    json value;
    std::vector<std::string> components;
  };
  const Case accepted[] = {
      {"assets/a.txt", {"assets", "a.txt"}},
      {12, {"12"}},
      {true, {"true"}},
      {1.5, {"1.5"}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.value.dump());
    RelativePath relative;
    ASSERT_NO_THROW(relative = safe_relative(c.value));
    EXPECT_EQ(relative.components(), c.components);
  }

  // Empty values are the empty text, refused with nothing quoted.
  for (const json& empty :
       {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()}) {
    SCOPED_TRACE(empty.dump());
    EXPECT_EQ(refusal_of([&] { safe_relative(empty); }), UNSAFE);
  }
  EXPECT_EQ(refusal_of([] { safe_relative(json("..\\x")); }), UNSAFE + "..\\x");
  EXPECT_EQ(refusal_of([] { safe_relative(json("Logs\\App.LOG")); }),
            RUNTIME_DATA + "Logs\\App.LOG");
}

TEST(SafeRelative, PlainStringsChooseTheTextOverload) {
  const std::string text = "files/a.txt";
  EXPECT_EQ(safe_relative(text).generic_text(), "files/a.txt");
  EXPECT_EQ(safe_relative("files/b.txt").generic_text(), "files/b.txt");
}

TEST(RelativePath, JoinsEachComponentUnderTheBase) {
  const std::filesystem::path base = path_from_utf8("/install/目录");
  EXPECT_EQ(safe_relative("\\assets\\中文.txt").under(base),
            base / "assets" / path_from_utf8("中文.txt"));
  EXPECT_EQ(utf8_of(safe_relative("a/b").under(base).lexically_relative(base)), native_form("a/b"));
  EXPECT_EQ(safe_relative("./").under(base), base);
}

TEST(Utf8, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::optional<Utf8CodePoint> expected;  // decoded at offset 0
  };
  const Case cases[] = {
      {"A", Utf8CodePoint{U'A', 1}},
      {"\x7F", Utf8CodePoint{0x7F, 1}},
      {"\xC2\x80", Utf8CodePoint{0x80, 2}},
      {"\xDF\xBF", Utf8CodePoint{0x7FF, 2}},
      {"\xE0\xA0\x80", Utf8CodePoint{0x800, 3}},
      {"中", Utf8CodePoint{U'中', 3}},
      {"\xED\x9F\xBF", Utf8CodePoint{0xD7FF, 3}},
      {"\xEE\x80\x80", Utf8CodePoint{0xE000, 3}},
      {"\xEF\xBF\xBF", Utf8CodePoint{0xFFFF, 3}},
      {"\xF0\x90\x80\x80", Utf8CodePoint{0x10000, 4}},
      {"😀", Utf8CodePoint{U'😀', 4}},
      {"\xF4\x8F\xBF\xBF", Utf8CodePoint{0x10FFFF, 4}},
      {"", std::nullopt},
      {"\x80", std::nullopt},
      {"\xBF", std::nullopt},
      {"\xC0\x80", std::nullopt},          // overlong
      {"\xC1\xBF", std::nullopt},          // overlong
      {"\xE0\x9F\xBF", std::nullopt},      // overlong
      {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xED\xBF\xBF", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xC3", std::nullopt},          // cut short by the end
      {"\xE4\xB8", std::nullopt},      // cut short by the end
      {"\xF0\x9F\x98", std::nullopt},  // cut short by the end
      {"\xC3\x41", std::nullopt},      // "A" is not a continuation byte
      {"\xE4\xB8\x41", std::nullopt},  // "A" is not a continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const ExactText exact(c.bytes);
    const std::optional<Utf8CodePoint> decoded = decode_utf8_at(exact.view(), 0);
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_EQ(static_cast<std::uint32_t>(decoded->value),
                static_cast<std::uint32_t>(c.expected->value));
      EXPECT_EQ(decoded->length, c.expected->length);
    }
  }
}

TEST(Utf8, FindsTheFirstIllFormedSequence) {
  EXPECT_EQ(find_invalid_utf8(ExactText("plain/中文/😀").view()), std::nullopt);
  EXPECT_EQ(find_invalid_utf8(ExactText("").view()), std::nullopt);
  EXPECT_EQ(find_invalid_utf8(ExactText("ab\xFF中\xFF").view()), 2u);
  EXPECT_EQ(find_invalid_utf8(ExactText("中文\xE4\xB8").view()), 6u);
}

TEST(Utf8, ReplacesEachByteOutsideAWellFormedSequence) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"失败原因：中文 😀", "失败原因：中文 😀"},
      {"", ""},
      {"/tmp/\xC4\xE3.zip", "/tmp/" + R + R + ".zip"},  // GBK bytes of a path
      {"a\xFF", "a" + R},
      {"\xE4\xB8", R + R},                 // cut short by the end
      {"\xC0\xAF", R + R},                 // overlong "/"
      {"\xED\xA0\x80x", R + R + R + "x"},  // a surrogate
      {"\x80中", R + "中"},                // a stray continuation byte before a good sequence
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const ExactText exact(bytes);
    EXPECT_EQ(with_invalid_utf8_replaced(exact.view()), shown);
  }
}

}  // namespace
}  // namespace updater
