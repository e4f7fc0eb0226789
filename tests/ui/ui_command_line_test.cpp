#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"

namespace updater {
namespace {

TEST(WholeNumber, AcceptsOnlyDecimalWithAnOptionalSign) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 10},  // decimal, not octal
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_whole_number(text), expected) << "'" << text << "'";
  }
}

struct Accepted {
  std::vector<std::string> arguments;
  UpdateOptions expected;
};

TEST(CommandLine, ReadsTheFourOptions) {
  const Accepted cases[] = {
      {{"--package", "/tmp/更新.zip", "--install-dir", "/opt/应用", "--parent-pid", "1234",
        "--current-code", "17"},
       {"/tmp/更新.zip", "/opt/应用", 1234, 17}},
      // --parent-pid is optional and defaults to 0; the order of the options is free.
      {{"--current-code", "5", "--install-dir", "relative/dir", "--package", "p.zip"},
       {"p.zip", "relative/dir", 0, 5}},
      // Signed values, including a negative number as the next argument.
      {{"--package", "p", "--install-dir", "d", "--parent-pid", "-5", "--current-code", "+3"},
       {"p", "d", -5, 3}},
      {{"--package", "p", "--install-dir", "d", "--current-code", "-1"}, {"p", "d", 0, -1}},
      // A repeated option takes its last value.
      {{"--package", "a", "--package", "b", "--install-dir", "d1", "--install-dir", "d2",
        "--parent-pid", "7", "--parent-pid", "8", "--current-code", "1", "--current-code", "2"},
       {"b", "d2", 8, 2}},
      // Paths stay text exactly as given, spaces included.
      {{"--package", " a b ", "--install-dir", "./x/../y", "--current-code", "0"},
       {" a b ", "./x/../y", 0, 0}},
  };
  for (const Accepted& c : cases) {
    std::ostringstream errors;
    const std::optional<UpdateOptions> options = parse_command_line(c.arguments, errors);
    ASSERT_TRUE(options.has_value()) << errors.str();
    EXPECT_EQ(options->package, c.expected.package);
    EXPECT_EQ(options->install_dir, c.expected.install_dir);
    EXPECT_EQ(options->parent_pid, c.expected.parent_pid);
    EXPECT_EQ(options->current_code, c.expected.current_code);
    EXPECT_EQ(errors.str(), "");
  }
}

TEST(CommandLine, MalformedLinesGiveTheReasonAndTheUsage) {
  struct Refused {
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;  // a part of the message that names what is wrong
  };
  const Refused cases[] = {
      {"no arguments", {}, "--package"},
      {"missing --install-dir", {"--package", "p", "--current-code", "1"}, "--install-dir"},
      {"missing --current-code", {"--package", "p", "--install-dir", "d"}, "--current-code"},
      {"option without a value",
       {"--package", "p", "--install-dir", "d", "--current-code"},
       "--current-code"},
      {"--current-code not a number",
       {"--package", "p", "--install-dir", "d", "--current-code", "abc"},
       "abc"},
      {"--current-code in hexadecimal",
       {"--package", "p", "--install-dir", "d", "--current-code", "0x1f"},
       "0x1f"},
      {"--parent-pid out of range",
       {"--package", "p", "--install-dir", "d", "--parent-pid", "99999999999999999999",
        "--current-code", "1"},
       "99999999999999999999"},
      {"--parent-pid a fraction",
       {"--package", "p", "--install-dir", "d", "--parent-pid", "1.5", "--current-code", "1"},
       "1.5"},
      {"unknown option",
       {"--package", "p", "--install-dir", "d", "--current-code", "1", "--verbose"},
       "--verbose"},
      {"stray argument", {"--package", "p", "--install-dir", "d", "--current-code", "1", "x"}, "x"},
      // Every value of a repeated option is checked, not only the one that is kept.
      {"a bad value of a repeated option",
       {"--package", "p", "--install-dir", "d", "--current-code", "x", "--current-code", "1"},
       "x"},
      {"help is not an update",
       {"--package", "p", "--install-dir", "d", "--current-code", "1", "--help"},
       "--help"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream errors;
    EXPECT_FALSE(parse_command_line(c.arguments, errors).has_value());
    const std::string text = errors.str();
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(first_line.find(c.reason), std::string::npos) << text;
    // The usage lists every option.
    for (const char* option : {"--package", "--install-dir", "--parent-pid", "--current-code"}) {
      EXPECT_NE(text.find(option, first_line.size()), std::string::npos) << option << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace updater
