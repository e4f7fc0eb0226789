#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>

namespace updater {

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign; keeping the minus lets the most negative
  // value through.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

namespace {

// The parser's own integer conversion accepts octal and hexadecimal forms and saturates values
// that are out of range, so the numbers are taken as text and checked here.
const CLI::Validator WHOLE_NUMBER(
    [](std::string& value) -> std::string {
      return parse_whole_number(value) ? std::string()
                                       : "'" + value + "' is not a whole number in decimal";
    },
    "");

// Parses `arguments` with `app`; on a malformed line writes the reason and the usage to `errors`
// and returns false.
bool parse_or_explain(CLI::App& app, const std::vector<std::string>& arguments,
                      std::ostream& errors) {
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    errors << "updater: " << error.what() << "\n\n" << app.help();
    return false;
  }
  return true;
}

}  // namespace

std::optional<UpdateOptions> parse_command_line(const std::vector<std::string>& arguments,
                                                std::ostream& errors) {
  CLI::App app("Installs a delta package into an installed application, then restarts it.",
               "updater");
  // A help request is answered like any other unexpected argument: with the usage message and
  // the malformed-command-line status, because every other status means an update outcome.
  app.set_help_flag();
  // A repeated option takes its last value, as command-line tools commonly do: a launcher that
  // appends an option to a fixed line overrides the earlier value rather than failing the update.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string package;
  std::string install_dir;
  std::string parent_pid = "0";
  std::string current_code;
  app.add_option("--package", package, "path of the delta package")->required();
  app.add_option("--install-dir", install_dir, "install directory of the application")->required();
  app.add_option("--parent-pid", parent_pid,
                 "process id of the application to wait for; 0 or less: do not wait")
      ->check(WHOLE_NUMBER)
      ->type_name("INTEGER")
      ->capture_default_str();
  app.add_option("--current-code", current_code, "version code of the installed application")
      ->required()
      ->check(WHOLE_NUMBER)
      ->type_name("INTEGER");

  if (!parse_or_explain(app, arguments, errors)) {
    return std::nullopt;
  }

  UpdateOptions options;
  options.package = package;
  options.install_dir = install_dir;
  options.parent_pid = *parse_whole_number(parent_pid);
  options.current_code = *parse_whole_number(current_code);
  return options;
}

bool asks_to_recover(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--recover") != arguments.end();
}

std::optional<std::string> parse_recover_command_line(const std::vector<std::string>& arguments,
                                                      std::ostream& errors) {
  CLI::App app("Undoes an update that was cut off, then exits.", "updater --recover");
  app.set_help_flag();
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string install_dir;
  bool recover = false;
  app.add_flag("--recover", recover, "undo an update that was cut off, and do nothing else")
      ->required();
  app.add_option("--install-dir", install_dir, "install directory of the application")->required();
  if (!parse_or_explain(app, arguments, errors)) {
    return std::nullopt;
  }
  return install_dir;
}

}  // namespace updater
