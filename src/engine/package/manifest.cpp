/*
 * Turns a manifest file into checked values in stages: read_manifest_json loads and parses the
 * bytes, check_format and check_base_version decide whether the manifest applies at all, and
 * read_manifest_entries builds the Manifest with its defaults. The later stages take the parsed
 * JSON as an argument and share no state, so their order is up to the caller. A package that does
 * not fit raises UpdateApplyError, while malformed content raises standard exceptions that name
 * the field or the file.
 */
#include "package/manifest.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include "base/extended_path.h"
#endif
#include "base/text.h"
#include "base/update_error.h"
#include "base/utf8.h"

namespace updater {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view FORMAT_MESSAGE = "不是受支持的Varnel差分包。";
constexpr std::string_view BASE_VERSION_MESSAGE = "差分包基础版本与当前软件不一致。";
constexpr std::string_view DEFAULT_MODE = "replace";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Copying or printing a JSON value recurses once per level of nesting, so a manifest nested
// deeply enough would overflow the stack; no real manifest comes near this.
constexpr int MAX_NESTING = 1000;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle open_for_reading(const fs::path& file) {
#ifdef _WIN32
  return FileHandle(_wfopen(extended_path(file).c_str(), L"rb"));
#else
  return FileHandle(std::fopen(file.c_str(), "rb"));
#endif
}

std::string read_whole_file(const fs::path& file) {
  // Cleared so that a nonzero errno after a failed read comes from this function's own calls. The
  // C standard does not oblige fread to set it, hence the EIO fallback below.
  errno = 0;
  const FileHandle handle = open_for_reading(file);
  if (!handle) {
    throw fs::filesystem_error("cannot open manifest.json", file,
                               std::error_code(errno, std::generic_category()));
  }
  std::string content;
  char buffer[64 * 1024];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, handle.get())) > 0) {
    content.append(buffer, count);
  }
  if (std::ferror(handle.get())) {
    const int error = errno != 0 ? errno : EIO;
    throw fs::filesystem_error("cannot read manifest.json", file,
                               std::error_code(error, std::generic_category()));
  }
  return content;
}

[[noreturn]] void fail_manifest(const fs::path& file, const std::string& problem) {
  throw std::runtime_error("manifest.json (" + utf8_of(file) + ") " + problem);
}

// A value as a message shows it: its JSON text, cut short when long.
std::string shown(const json& value) {
  constexpr std::size_t limit = 80;
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > limit) {
    std::size_t cut = limit;
    // Backs up over UTF-8 continuation bytes so that the cut falls between characters: with a
    // three-byte character at bytes 79 to 81, text[80] is a continuation byte, cut moves to 79 and
    // the whole character is dropped.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    text.resize(cut);
    text += "…";
  }
  return text;
}

// The pointer refers into `object` and must not outlive it. A key that is present with null gives
// a pointer to that null, not nullptr, so callers can tell the two apart.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void fail_conversion(const json& value) {
  throw std::invalid_argument("manifest.json: baseVersionCode " + shown(value) +
                              " is not a whole number");
}

// Decimal digits with an optional sign and white space around them; std::nullopt when the number
// does not fit.
std::optional<std::int64_t> parse_decimal(const json& value) {
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // After one sign only digits may remain, so "+-5", "1.5" and a lone "-" are refused here. For a
  // negative number the sign sits directly before digits.data(), which makes the step back by one
  // below valid.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    fail_conversion(value);
  }
  // from_chars takes a leading "-" but not "+".
  const char* first = negative ? digits.data() - 1 : digits.data();
  const char* last = digits.data() + digits.size();
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(first, last, result);
  // Only digits are left by now, so "99999999999999999999" is well formed but too large and gives
  // std::nullopt, where "12a" has already raised.
  if (error == std::errc::result_out_of_range) {
    return std::nullopt;
  }
  if (error != std::errc() || end != last) {
    fail_conversion(value);
  }
  return result;
}

std::optional<std::int64_t> truncate_float(double number) {
  // -2^63 and 2^63 are exact doubles; every double in between truncates to a representable value.
  constexpr double low = -9223372036854775808.0;
  // Exclusive, because 2^63 is one above the largest std::int64_t, and that largest value has no
  // exact double to compare with.
  constexpr double high = 9223372036854775808.0;
  if (!(number >= low && number < high)) {  // also refuses NaN
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

FileEntry read_file_entry(const json& element) {
  FileEntry entry;
  if (const json* path = member(element, "path")) {
    entry.path = *path;
  }
  const json* mode = member(element, "mode");
  entry.mode = mode && !is_empty_value(*mode) ? value_text(*mode) : std::string(DEFAULT_MODE);
  if (const json* payload = member(element, "payload"); payload && !is_empty_value(*payload)) {
    entry.payload = *payload;
  }
  const json* base_path = member(element, "basePath");
  // Needs entry.path to be set already. The fallback copies it as raw JSON, so it is null when the
  // element has no path either.
  entry.base_path = base_path && !is_empty_value(*base_path) ? *base_path : entry.path;
  if (const json* digest = member(element, "baseSha256")) {
    entry.base_sha256 = ascii_lower(value_text(*digest));
  }
  if (const json* digest = member(element, "sha256")) {
    entry.sha256 = ascii_lower(value_text(*digest));
  }
  return entry;
}

}  // namespace

bool is_empty_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return true;
    case json::value_t::boolean:
      return !value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case json::value_t::number_float:
      return value.get<double>() == 0.0;
    case json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return value.empty();
    case json::value_t::binary:
      return value.get_binary().empty();
  }
  return false;
}

// Emptiness is tested before the type, so false and 0 give "" rather than "false" and "0", while
// true gives "true" and 5 gives "5".
std::string value_text(const json& value) {
  if (is_empty_value(value)) {
    return "";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json read_manifest_json(const fs::path& file) {
  const std::string content = read_whole_file(file);
  // Tested before parsing because the JSON parser would skip the mark without an error.
  if (content.starts_with(BYTE_ORDER_MARK)) {
    fail_manifest(file, "begins with a UTF-8 byte-order mark, which is not allowed");
  }
  if (const std::optional<std::size_t> offset = find_invalid_utf8(content)) {
    fail_manifest(
        file, "is not valid UTF-8: ill-formed byte sequence at offset " + std::to_string(*offset));
  }
  json document;
  try {
    // The callback runs during the parse, so nesting that is too deep stops it before the document
    // is copied or printed. It throws because returning false would only drop the value and go on;
    // std::length_error is no json::exception, so it reaches its own handler.
    document = json::parse(content, [](int depth, json::parse_event_t, json&) {
      if (depth > MAX_NESTING) {
        throw std::length_error("values nested more than " + std::to_string(MAX_NESTING) +
                                " levels deep");
      }
      return true;
    });
  } catch (const json::exception& error) {
    fail_manifest(file, std::string("is not valid JSON: ") + error.what());
  } catch (const std::length_error& error) {
    fail_manifest(file, std::string("cannot be read: ") + error.what());
  }
  if (!document.is_object()) {
    fail_manifest(
        file, std::string("must hold a JSON object at the top level, not ") + document.type_name());
  }
  return document;
}

void check_format(const json& manifest) {
  const json* format = member(manifest, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != DELTA_FORMAT) {
    throw UpdateApplyError(std::string(FORMAT_MESSAGE));
  }
}

std::optional<std::int64_t> base_version_code_in_range(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so ordinary version codes arrive here;
    // 9223372036854775808 is one too large and gives std::nullopt. Integers beyond the unsigned
    // 64-bit range are parsed as floating point and refused by truncate_float.
    case json::value_t::number_unsigned: {
      const std::uint64_t number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(number);
    }
    case json::value_t::number_float:
      return truncate_float(value.get<double>());
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::string:
      return parse_decimal(value);
    default:
      fail_conversion(value);
  }
}

std::int64_t base_version_code(const json& value) {
  const std::optional<std::int64_t> code = base_version_code_in_range(value);
  if (!code) {
    throw std::out_of_range("manifest.json: baseVersionCode " + shown(value) +
                            " is outside the range of a 64-bit whole number");
  }
  return *code;
}

void check_base_version(const json& manifest, std::int64_t current_code) {
  const json* value = member(manifest, "baseVersionCode");
  // A missing key becomes -2, which is refused unless current_code is itself -2; a key that holds
  // null goes through the conversion and raises std::invalid_argument instead.
  const std::optional<std::int64_t> code = value ? base_version_code_in_range(*value) : -2;
  // With current_code 41, the values 41, 41.9 and " 41 " pass, as does -1 whatever the current
  // code is; 42 and a number out of range are refused.
  if (!code || (*code != -1 && *code != current_code)) {
    throw UpdateApplyError(std::string(BASE_VERSION_MESSAGE));
  }
}

Manifest read_manifest_entries(const json& manifest) {
  Manifest result;
  // Emptiness is tested before the type, so null, "" or {} counts as no files, and only a
  // non-empty value of the wrong type raises.
  if (const json* files = member(manifest, "files"); files && !is_empty_value(*files)) {
    if (!files->is_array()) {
      throw std::runtime_error(
          std::string("manifest.json: files must be an array of objects, not ") +
          files->type_name());
    }
    for (std::size_t i = 0; i < files->size(); ++i) {
      const json& element = (*files)[i];
      if (!element.is_object()) {
        throw std::runtime_error("manifest.json: files[" + std::to_string(i) +
                                 "] must be an object, not " + element.type_name());
      }
      result.files.push_back(read_file_entry(element));
    }
  }
  if (const json* deletions = member(manifest, "delete");
      deletions && !is_empty_value(*deletions)) {
    if (!deletions->is_array()) {
      throw std::runtime_error(std::string("manifest.json: delete must be an array, not ") +
                               deletions->type_name());
    }
    result.deletions.assign(deletions->begin(), deletions->end());
  }
  // The type is not checked here: a non-empty number or array is passed on unchanged as raw JSON.
  const json* launch_path = member(manifest, "launchPath");
  result.launch_path = launch_path && !is_empty_value(*launch_path)
                           ? *launch_path
                           : json(std::string(DEFAULT_LAUNCH_PATH));
  return result;
}

}  // namespace updater
