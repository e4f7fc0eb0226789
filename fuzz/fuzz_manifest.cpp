// Any bytes as manifest.json, through every manifest rule the transaction applies before it
// touches a file: parsing, the format test, the base-version test, reading the entries, and the
// path rules on every path value. Only std::exception subclasses with a message may escape, and
// each verdict must be the one the manifest rules give.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/update_error.h"
#include "fuzz_support.h"
#include "package/manifest.h"
#include "package/path_rules.h"

namespace {

using fuzz_support::ascii_lower;
using fuzz_support::fail;
using nlohmann::json;

// Both messages are compared whole with the caught error's text, so a changed byte in the engine's
// wording counts as a failure here.
constexpr std::string_view FORMAT_MESSAGE = "不是受支持的Varnel差分包。";
constexpr std::string_view BASE_VERSION_MESSAGE = "差分包基础版本与当前软件不一致。";
// Stands in for the installed version. It must differ from -1, which matches every installation,
// and from -2, the value an absent key gets, or those cases could not be told from a real match.
constexpr std::int64_t CURRENT_CODE = 12;

void check_message(const std::exception& error, std::string_view step) {
  if (std::string_view(error.what()).empty()) {
    fail("an error without a message", step);
  }
}

// Runs `step`; an escaping std::exception is returned, anything else fails the run.
template <typename Step>
std::optional<std::string> failure_of(std::string_view name, Step&& step, bool& was_apply_error) {
  // Cleared first, so it ends up true only for an UpdateApplyError. That type is itself a
  // std::exception, so its handler has to come before the general one.
  was_apply_error = false;
  try {
    step();
    return std::nullopt;
  } catch (const updater::UpdateApplyError& error) {
    check_message(error, name);
    was_apply_error = true;
    // Copied because the exception, and the text it owns, ends with the handler.
    return std::string(error.what());
  } catch (const std::exception& error) {
    check_message(error, name);
    return std::string(error.what());
  }
}

// The values that the entry rules treat like an absent key: null, false, any zero, and empty text,
// array or object. The type test comes before each read because nlohmann throws on a mismatched
// get_ref.
bool is_empty(const json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_number_integer() && value.get<std::int64_t>() == 0) ||
         (value.is_number_unsigned() && value.get<std::uint64_t>() == 0) ||
         (value.is_number_float() && value.get<double>() == 0.0) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

// Returns a pointer into `object`, valid only while that object lives unchanged. A key that is
// present with null gives a non-null pointer, so callers test is_empty as well.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// What converting `baseVersionCode` gives by the manifest rules.
struct VersionCode {
  // `value` means something only for `number`; the other kinds leave it at 0.
  enum Kind { number, out_of_range, unconvertible, undetermined } kind;
  std::int64_t value = 0;
};

bool is_plain_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

VersionCode documented_version_code(const json* value) {
  if (value == nullptr) {
    // An absent key counts as -2, not as the wildcard -1, so a manifest without it must be refused
    // by version 12.
    return {VersionCode::number, -2};
  }
  // Unsigned first: nlohmann counts an unsigned number as an integer too.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {VersionCode::out_of_range};
    }
    return {VersionCode::number, static_cast<std::int64_t>(number)};
  }
  if (value->is_number_integer()) {
    return {VersionCode::number, value->get<std::int64_t>()};
  }
  if (value->is_number_float()) {
    // Fractions are dropped toward zero: 12.9 counts as 12 and matches, and -1.5 counts as -1 and
    // matches every installation.
    const double truncated = std::trunc(value->get<double>());
    // The bounds lie slightly inside the 64-bit range, so the cast below is always defined. The
    // negated form also sends NaN here. A value between the bound and the true limit still cannot
    // equal 12, so expecting a refusal stays right.
    if (!(truncated > -9.2e18 && truncated < 9.2e18)) {
      return {VersionCode::out_of_range};
    }
    return {VersionCode::number, static_cast<std::int64_t>(truncated)};
  }
  if (value->is_boolean()) {
    return {VersionCode::number, value->get<bool>() ? 1 : 0};
  }
  if (!value->is_string()) {
    return {VersionCode::unconvertible};
  }
  const std::string& text = value->get_ref<const std::string&>();
  // Only plain ASCII decides here; other white space and digit separators are left open.
  for (char c : text) {
    // This scan covers the whole text before any parsing, so "1_2" is left open instead of being
    // called unconvertible at the underscore.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '_' || c == '\v' || c == '\f' ||
        (c >= 0x1C && c <= 0x1F)) {
      return {VersionCode::undetermined};
    }
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_plain_space(text[begin])) {
    ++begin;
  }
  while (end > begin && is_plain_space(text[end - 1])) {
    --end;
  }
  bool negative = false;
  // At most one sign is taken. In "+-5" the minus reaches the digit loop and makes the text
  // unconvertible, as does the space in "- 5".
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  // Reached by empty text, blanks alone and a lone sign.
  if (begin == end) {
    return {VersionCode::unconvertible};
  }
  unsigned __int128 magnitude = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return {VersionCode::unconvertible};
    }
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    // Stopping just past 2^64 keeps the next multiplication by ten far inside 128 bits, however
    // long the text is. It also means that a very long digit run followed by a letter is reported
    // as out of range before the letter is seen; that is harmless, since the out_of_range case
    // accepts either type of failure.
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) {
      return {VersionCode::out_of_range};
    }
  }
  const __int128 signed_value =
      negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  // Checked after the sign is applied because the range is lopsided: -9223372036854775808 fits,
  // while 9223372036854775808 does not.
  if (signed_value < std::numeric_limits<std::int64_t>::min() ||
      signed_value > std::numeric_limits<std::int64_t>::max()) {
    return {VersionCode::out_of_range};
  }
  return {VersionCode::number, static_cast<std::int64_t>(signed_value)};
}

void check_format_test(const json& manifest) {
  const json* format = member(manifest, "format");
  const bool supported = format != nullptr && format->is_string() &&
                         format->get_ref<const std::string&>() == updater::DELTA_FORMAT;
  bool apply_error = false;
  const std::optional<std::string> failure = failure_of(
      "check_format", [&] { updater::check_format(manifest); }, apply_error);
  if (supported && failure) {
    fail("the supported format tag was refused", *failure);
  }
  // A refusal has to meet three conditions: something was thrown, it was an UpdateApplyError, and
  // its text is the format message. A nlohmann type error for a numeric `format` would therefore
  // be reported.
  if (!supported && (!failure || !apply_error || *failure != FORMAT_MESSAGE)) {
    fail("an unsupported format tag was not refused with the format message",
         failure.value_or("<accepted>"));
  }
}

void check_base_version_test(const json& manifest) {
  const VersionCode code = documented_version_code(member(manifest, "baseVersionCode"));
  bool apply_error = false;
  const std::optional<std::string> failure = failure_of(
      "check_base_version", [&] { updater::check_base_version(manifest, CURRENT_CODE); },
      apply_error);
  switch (code.kind) {
    case VersionCode::number:
      // -1 passes for any installation, and 12 passes because it equals CURRENT_CODE. So 12, 12.0
      // and " +12 " must all be accepted.
      if ((code.value == -1 || code.value == CURRENT_CODE) && failure) {
        fail("a matching base version was refused", *failure);
      }
      if (code.value != -1 && code.value != CURRENT_CODE &&
          (!failure || !apply_error || *failure != BASE_VERSION_MESSAGE)) {
        fail("a different base version was not refused with the base-version message",
             failure.value_or("<accepted>"));
      }
      // -1 is left out because its acceptance was already tested above. An absent key is tried
      // here as -2 against an installation of version -2.
      if (code.value != -1) {
        // The same manifest must pass for an installation of exactly that version.
        const std::optional<std::string> own = failure_of(
            "check_base_version", [&] { updater::check_base_version(manifest, code.value); },
            apply_error);
        if (own) {
          fail("a base version was refused by an installation of that very version", *own);
        }
      }
      break;
    case VersionCode::out_of_range:
      // No version code can equal it: refused, as a mismatch or as a failed conversion.
      if (!failure) {
        fail("a base version outside the whole-number range was accepted");
      }
      break;
    case VersionCode::unconvertible:
      // An UpdateApplyError here would mean that the value got as far as the version comparison,
      // although it has no number to compare.
      if (!failure || apply_error) {
        fail("an unconvertible base version did not fail with a platform error",
             failure.value_or("<accepted>"));
      }
      break;
    case VersionCode::undetermined:
      // Either outcome is allowed, but the call has still run, so an escaping error without a
      // message was already caught.
      break;
  }
}

void check_path_value(const json& value) {
  bool apply_error = false;
  const std::optional<std::string> failure = failure_of(
      "safe_relative", [&] { (void)updater::safe_relative(value); }, apply_error);
  // Acceptance and refusal are both fine, whatever JSON type the value has; only the type of the
  // error is judged.
  if (failure && !apply_error) {
    fail("the path rules failed with something other than a refusal", *failure);
  }
}

void check_entries(const json& manifest) {
  const json* files = member(manifest, "files");
  const json* deletions = member(manifest, "delete");
  const json* launch = member(manifest, "launchPath");
  bool files_readable = files == nullptr || is_empty(*files);
  if (!files_readable && files->is_array()) {
    files_readable = true;
    for (const json& element : *files) {
      // One element that is not an object spoils the whole array: [{}, 3] is unreadable.
      files_readable = files_readable && element.is_object();
    }
  }
  // Only the container matters here; odd elements such as [1, {}] are left to the path rules
  // further down.
  const bool deletions_readable =
      deletions == nullptr || is_empty(*deletions) || deletions->is_array();

  updater::Manifest entries;
  bool apply_error = false;
  const std::optional<std::string> failure = failure_of(
      "read_manifest_entries", [&] { entries = updater::read_manifest_entries(manifest); },
      apply_error);
  if (failure) {
    // If only `delete` is unreadable, a failure of either type is tolerated. An unreadable `files`
    // must fail with something other than an UpdateApplyError.
    if (files_readable && deletions_readable) {
      fail("readable `files` and `delete` values failed", *failure);
    }
    if (!files_readable && apply_error) {
      fail(
          "a `files` value that is not an array of objects failed with a refusal instead of a "
          "platform error",
          *failure);
    }
    return;
  }
  if (!files_readable) {
    fail("a `files` value that is not an array of objects was read");
  }

  // The emptiness test is needed because nlohmann gives a scalar such as false or "" the size 1,
  // which would expect one entry too many.
  const std::size_t file_count = files == nullptr || is_empty(*files) ? 0 : files->size();
  if (entries.files.size() != file_count) {
    fail("the file entries are not one per element of `files`");
  }
  for (std::size_t i = 0; i < file_count; ++i) {
    const json& element = (*files)[i];
    const updater::FileEntry& entry = entries.files[i];
    const json* mode = member(element, "mode");
    // A mode that is neither empty nor text, such as 5, falls through both branches and is not
    // judged.
    if (mode == nullptr || is_empty(*mode)) {
      if (entry.mode != "replace") {
        fail("an absent or empty mode did not become \"replace\"", entry.mode);
      }
    } else if (mode->is_string() && entry.mode != mode->get_ref<const std::string&>()) {
      fail("a mode text was not kept as written", entry.mode);
    }
    for (const auto& [key, digest] :
         {std::pair{"sha256", &entry.sha256}, std::pair{"baseSha256", &entry.base_sha256}}) {
      const json* raw = member(element, key);
      if (raw == nullptr || is_empty(*raw)) {
        if (!digest->empty()) {
          fail("an absent or empty digest is not the empty text", key);
        }
      } else if (raw->is_string()) {
        const std::string& text = raw->get_ref<const std::string&>();
        const bool ascii = std::all_of(text.begin(), text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // "AB12" must come back as "ab12". Digests holding bytes from 0x80 up are not compared,
        // since their lowercase form is not settled here.
        if (ascii && *digest != ascii_lower(text)) {
          fail("a digest text was not lowercased as written", key);
        }
      }
    }
    const json* base_path = member(element, "basePath");
    if ((base_path == nullptr || is_empty(*base_path)) && entry.base_path != entry.path) {
      fail("an absent or empty basePath did not take the entry's path");
    }
    check_path_value(entry.path);
    check_path_value(entry.base_path);
    if (!entry.payload.is_null()) {
      check_path_value(entry.payload);
    }
  }

  // A non-empty `delete` that is not an array but was read anyway meets neither this test nor the
  // next, so its count is left open.
  if (deletions != nullptr && !is_empty(*deletions) && deletions->is_array() &&
      entries.deletions.size() != deletions->size()) {
    fail("the deletions are not one per element of `delete`");
  }
  if ((deletions == nullptr || is_empty(*deletions)) && !entries.deletions.empty()) {
    fail("an absent or empty `delete` gave deletions");
  }
  for (const json& deletion : entries.deletions) {
    check_path_value(deletion);
  }

  if (launch == nullptr || is_empty(*launch)) {
    if (entries.launch_path != updater::DEFAULT_LAUNCH_PATH) {
      fail("an absent or empty launchPath did not become the default launch file");
    }
  } else if (entries.launch_path != *launch) {
    fail("launchPath was not kept as written");
  }
  check_path_value(entries.launch_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one folder serves every input of the process.
  static const fuzz_support::ScratchFolder scratch("manifest");
  const std::filesystem::path file = scratch.path() / "manifest.json";
  fuzz_support::write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));

  json manifest;
  bool apply_error = false;
  // Input that cannot be read as a manifest ends here, and any std::exception with a message is a
  // proper outcome.
  if (failure_of(
          "read_manifest_json", [&] { manifest = updater::read_manifest_json(file); },
          apply_error)) {
    return 0;
  }
  if (!manifest.is_object()) {
    fail("read_manifest_json returned something other than an object");
  }
  // The size test comes first so that the three-byte view never reaches past the input.
  if (size >= 3 && std::string_view(reinterpret_cast<const char*>(data), 3) == "\xEF\xBB\xBF") {
    fail("a manifest that begins with a byte-order mark was read");
  }
  // The three checks do not depend on each other: a refused format does not stop the version and
  // entry rules from being tried on the same manifest.
  check_format_test(manifest);
  check_base_version_test(manifest);
  check_entries(manifest);
  return 0;
}
