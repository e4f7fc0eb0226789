/*
 * Decides by name alone, without touching the disk, whether a release path is left out of a
 * package. ExcludeList sorts the publisher's patterns into two groups when it is built, and
 * excludes() then runs glob_match on each step of a path. updater_refusal is independent of the
 * patterns: it tests the path and both payload names made from it, and returns the first reason
 * found.
 */
#include "path_filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/layout.h"
#include "base/update_error.h"
#include "package/path_rules.h"

namespace updater::make_delta {

namespace {

// Bytes of the UTF-8 character that starts `text`; 1 for a stray byte.
std::size_t _character_length(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For "é" (C3
  // A9) the length is 2.
  std::size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters lie above
// that range and stay intact.
std::string _ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// The slash check keeps a sibling out: "workshop" starts with "work" but does not lie below it.
bool _is_at_or_below(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

// Literals and "?" are consumed in the loop; a star tries each possible length by recursion,
// shortest first, and its result is final. Both views must run out together for a match.
bool glob_match(std::string_view pattern, std::string_view text) {
  while (!pattern.empty()) {
    if (pattern.starts_with("**")) {
      std::string_view rest = pattern.substr(2);
      if (rest.starts_with('/') && glob_match(rest.substr(1), text)) {
        return true;
      }
      // The bound includes text.size(), so that a trailing "**" can take all the text and leave
      // the empty rest to match.
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (glob_match(rest, text.substr(i))) {
          return true;
        }
      }
      return false;
    }
    if (pattern.front() == '*') {
      const std::string_view rest = pattern.substr(1);
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (glob_match(rest, text.substr(i))) {
          return true;
        }
        if (i < text.size() && text[i] == '/') {
          return false;
        }
      }
      return false;
    }
    if (text.empty()) {
      return false;
    }
    if (pattern.front() == '?') {
      if (text.front() == '/') {
        return false;
      }
      // Skips a whole UTF-8 character, so "?" matches "é" although it takes two bytes.
      text.remove_prefix(_character_length(text));
    } else {
      if (pattern.front() != text.front()) {
        return false;
      }
      text.remove_prefix(1);
    }
    pattern.remove_prefix(1);
  }
  return text.empty();
}

ExcludeList::ExcludeList(std::vector<std::string> patterns) {
  for (std::string& pattern : patterns) {
    const std::size_t first = pattern.find_first_not_of('/');
    const std::size_t last = pattern.find_last_not_of('/');
    // An empty pattern, or one made only of slashes, is dropped.
    if (first == std::string::npos) {
      continue;
    }
    // The untrimmed pattern is kept for the slash test: "build/" is stored as "build" but among
    // the path patterns, so it matches at the root only.
    std::string trimmed = pattern.substr(first, last - first + 1);
    // Any slash, even a leading or trailing one that is trimmed here, anchors at the root.
    if (pattern.find('/') == std::string::npos) {
      name_patterns_.push_back(std::move(trimmed));
    } else {
      path_patterns_.push_back(std::move(trimmed));
    }
  }
}

// Walks the path from the root one name at a time. For "a/b/c.txt" the names are "a", "b", "c.txt"
// and the leading parts "a", "a/b", "a/b/c.txt", so the path pattern "a/b" excludes the file
// through its folder.
bool ExcludeList::excludes(std::string_view relative) const {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view name = relative.substr(start, end - start);
    const std::string_view leading = relative.substr(0, end);
    for (const std::string& pattern : name_patterns_) {
      if (glob_match(pattern, name)) {
        return true;
      }
    }
    for (const std::string& pattern : path_patterns_) {
      if (glob_match(pattern, leading)) {
        return true;
      }
    }
    if (slash == std::string_view::npos) {
      return false;
    }
    start = slash + 1;
  }
}

std::string whole_file_payload(std::string_view relative) {
  return "files/" + std::string(relative);
}

std::string patch_payload(std::string_view relative) {
  return "patches/" + std::string(relative);
}

std::optional<std::string> updater_refusal(std::string_view relative) {
  // Runs before the other checks, so they and their messages only deal with valid UTF-8.
  if (!is_valid_utf8(relative)) {
    return "its name is not valid UTF-8, which the manifest cannot carry";
  }
  if (relative.find('\\') != std::string_view::npos) {
    return "its name holds a backslash, which the updater reads as a folder separator";
  }
  // The payload names are tested too, because a rule may accept a path and still refuse it with a
  // prefix in front.
  for (const std::string& value :
       {std::string(relative), whole_file_payload(relative), patch_payload(relative)}) {
    try {
      safe_relative(std::string_view(value));
    } catch (const UpdateApplyError& refusal) {
      return std::string("the updater refuses it: ") + refusal.what();
    }
  }
  // The updater's own folders are compared without regard to letter case, as Windows finds them.
  const std::string lower = _ascii_lower(relative);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> folders = {{
      {WORK_ROOT, "work folder"},
      {BACKUP_ROOT, "backup folder"},
      {CACHE_FOLDER, "cache folder"},
  }};
  for (const auto& [folder, role] : folders) {
    if (_is_at_or_below(lower, folder)) {
      return "it lies in the updater's " + std::string(role) + " (" + std::string(folder) + ")";
    }
  }
  if (lower == FAILURE_RECORD) {
    return "it is the updater's failure record (" + std::string(FAILURE_RECORD) + ")";
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // minimum is the smallest value that needs this many bytes; a smaller result is an overlong
      // form. C0 80 decodes to 0, below 0x80, and is rejected.
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Must precede the loop, which reads up to text[i + length - 1]; a character cut off at the
    // end is invalid.
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace updater::make_delta
