// Reading the updater's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "update_options.h"

namespace updater {

// The exit status of a malformed command line.
inline constexpr int MALFORMED_COMMAND_LINE = 2;

// A whole number in decimal with an optional sign, and nothing else (no spaces, no other base);
// std::nullopt when the text is not one or lies outside the signed 64-bit range.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// Parses `arguments` (without the program name) as --package, --install-dir, --parent-pid and
// --current-code. On a malformed command line writes the reason and a usage message to `errors`
// and returns std::nullopt.
std::optional<UpdateOptions> parse_command_line(const std::vector<std::string>& arguments,
                                                std::ostream& errors);

// Whether `arguments` ask only to undo an interrupted update (`--recover`).
bool asks_to_recover(const std::vector<std::string>& arguments);

// Parses `arguments` as --recover --install-dir DIR. On a malformed command line writes the
// reason and a usage message to `errors` and returns std::nullopt; otherwise the install
// directory's text.
std::optional<std::string> parse_recover_command_line(const std::vector<std::string>& arguments,
                                                      std::ostream& errors);

}  // namespace updater
