#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path_filter.h"

namespace updater::make_delta {
namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.pdb", "app.pdb", true},
      {"*.pdb", "app.pdb.bak", false},
      {"*.pdb", "dir/app.pdb", false},  // "*" stays within one name
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "a账c", true},  // "?" is one character, however many bytes
      {"a?c", "ac", false},
      {"docs/**", "docs/a/b.txt", true},
      {"**/*.log", "x.log", true},  // "**/" may stand for no folder at all
      {"**/*.log", "a/b/x.log", true},
      {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},
      {"a/**/z", "a/b/c/y", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"README", "readme", false},  // letter case counts
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"*a*b*c*", "xxaxxcxxbxx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(ExcludeList, NamePatternsApplyAtAnyDepthPathPatternsFromTheRoot) {
  const ExcludeList excludes({"*.pdb", "__pycache__", "docs/drafts", "/build/", "tools/*.tmp"});
  struct Case {
    const char* path;
    bool excluded;
  };
  const Case cases[] = {
      {"app.pdb", true},
      {"bin/x/app.pdb", true},
      {"lib/__pycache__/m.pyc", true},
      {"__pycache__", true},
      {"docs/drafts/a.md", true},
      {"docs/drafts", true},
      {"docs/drafts2/a.md", false},
      {"x/docs/drafts/a.md", false},  // a path pattern starts at the root
      {"build/out.o", true},          // leading and trailing slashes are trimmed
      {"src/build/out.o", false},
      {"tools/a.tmp", true},
      {"tools/sub/a.tmp", false},
      {"app.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excludes.excludes(c.path), c.excluded) << c.path;
  }
  EXPECT_FALSE(ExcludeList().excludes("anything"));
  EXPECT_FALSE(ExcludeList({"/", ""}).excludes("anything"));
}

TEST(UpdaterRefusal, LeavesOutWhatTheUpdaterWouldRefuseOrMisread) {
  struct Case {
    const char* path;
    const char* reason_part;  // nullptr: the file may be packed
  };
  const Case cases[] = {
      {"Ostrelle.exe", nullptr},
      {"assets/logo.png", nullptr},
      {"文档/说明.txt", nullptr},
      {"账号文件夹2/a.txt", nullptr},
      {"assets/账号文件夹/a.txt", nullptr},
      {"app.log.1", nullptr},
      {"cache.db/readme.txt", nullptr},
      {"assets/update_backup_notes.txt", nullptr},
      {"assets/config.json", "更新清单试图覆盖用户数据：assets/config.json"},
      {"Assets/Config.JSON", "更新清单试图覆盖用户数据"},
      {"assets/运行日志.txt", "更新清单试图覆盖用户数据"},
      {"assets/publish_records.db", "更新清单试图覆盖用户数据"},
      {"账号文件夹/a.txt", "更新清单试图覆盖用户数据：账号文件夹/a.txt"},
      {"任务表格目录/list.xlsx", "更新清单试图覆盖用户数据"},
      {"logs/x.log", "更新清单试图覆盖运行数据：logs/x.log"},
      {"data/cache.DB", "更新清单试图覆盖运行数据"},
      {"C:x.dll", "更新清单包含不安全路径"},
      {"a\\b.txt", "backslash"},
      {"assets/.update_work/varnel_update_1/staged/x", "work folder"},
      {"assets/update_backup/1700000000/app.exe", "backup folder"},
      {"ASSETS/Update_Backup/1/app.exe", "backup folder"},
      {"assets/update_cache/pkg.zip", "cache folder"},
      {"assets/update_cache", "cache folder"},
      {"assets/update_error.txt", "failure record"},
      {"bad\xff name", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> reason = updater_refusal(c.path);
    if (c.reason_part == nullptr) {
      EXPECT_FALSE(reason.has_value()) << c.path << ": " << reason.value_or("");
    } else {
      ASSERT_TRUE(reason.has_value()) << c.path;
      EXPECT_NE(reason->find(c.reason_part), std::string::npos) << c.path << ": " << *reason;
    }
  }
}

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"账号文件夹", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // a lone continuation byte
      {"a\xE8\xB4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace updater::make_delta
