// The text of a failure as the program passes it on to the record, the window, the log and the
// console: always UTF-8, whatever bytes a library quoted in its message.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "base/update_error.h"
#include "base/utf8.h"

namespace updater {
namespace {

TEST(FailureText, EscapesEachByteOutsideAWellFormedSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"无法恢复上次中断的更新：备份缺失 😀", "无法恢复上次中断的更新：备份缺失 😀"},
      {"", ""},
      {"last read: '\xFF'", "last read: '\\xFF'"},   // as JSON's parse error quotes it
      {"/tmp/\xC4\xE3.zip", "/tmp/\\xC4\\xE3.zip"},  // GBK bytes of a path
      {"\xE4\xB8", "\\xE4\\xB8"},                    // cut short by the end
      {"\xE4\xB8中", "\\xE4\\xB8中"},                // cut short by the next sequence
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong "/"
      {"\xED\xA0\x80x", "\\xED\\xA0\\x80x"},         // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\x80中\x0a", "\\x80中\n"},                   // a stray continuation byte
      {"C:\\xFF\\a.dll", "C:\\xFF\\a.dll"},          // backslashes of the text stay
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const std::string text = failure_text(std::runtime_error(bytes));
    EXPECT_EQ(text, shown);
    EXPECT_EQ(find_invalid_utf8(text), std::nullopt);
  }
}

}  // namespace
}  // namespace updater
