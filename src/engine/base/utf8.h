// Strict UTF-8 decoding, one code point at a time, for text that arrives from outside the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct Utf8CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken, 1..4
};

// The code point that starts at byte `pos` of `text`, or std::nullopt when the bytes there are not
// a well-formed UTF-8 sequence: a stray continuation byte, an overlong form, a surrogate, a value
// beyond U+10FFFF, or a sequence cut short by the end of `text`. Never reads outside `text`.
inline std::optional<Utf8CodePoint> decode_utf8_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return Utf8CodePoint{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The well-formed range of the second byte narrows for some leads; that is what rules out
  // overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      second_min = 0xA0;
    } else if (lead == 0xED) {
      second_max = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) {
      second_min = 0x90;
    } else if (lead == 0xF4) {
      second_max = 0x8F;
    }
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    const unsigned char low = i == 1 ? second_min : 0x80;
    const unsigned char high = i == 1 ? second_max : 0xBF;
    if (next < low || next > high) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  return Utf8CodePoint{value, length};
}

// The byte offset of the first ill-formed sequence in `text`, or std::nullopt when all of it is
// well-formed UTF-8.
inline std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<Utf8CodePoint> code_point = decode_utf8_at(text, pos);
    if (!code_point) {
      return pos;
    }
    pos += code_point->length;
  }
  return std::nullopt;
}

// `text` with every byte that does not belong to a well-formed sequence replaced by what
// `replace_byte` appends for it; well-formed sequences are copied unchanged.
template <typename ReplaceByte>
std::string with_invalid_utf8_bytes(std::string_view text, ReplaceByte replace_byte) {
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::optional<Utf8CodePoint> code_point = decode_utf8_at(text, pos)) {
      result.append(text.substr(pos, code_point->length));
      pos += code_point->length;
    } else {
      replace_byte(static_cast<unsigned char>(text[pos]), result);
      ++pos;
    }
  }
  return result;
}

// `text` with every byte that does not belong to a well-formed sequence replaced by U+FFFD, for
// showing text whose bytes come from the system (a path given on the command line, a message in
// the locale's character set) where only UTF-8 can be shown.
inline std::string with_invalid_utf8_replaced(std::string_view text) {
  return with_invalid_utf8_bytes(text, [](unsigned char, std::string& result) {
    result.append("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
  });
}

// `text` with every byte that does not belong to a well-formed sequence written as `\xNN` (two
// upper-case hexadecimal digits), for a message that goes to a file or the console: unlike U+FFFD,
// the escape still says which byte it was. Well-formed text, backslashes included, is unchanged.
inline std::string with_invalid_utf8_escaped(std::string_view text) {
  return with_invalid_utf8_bytes(text, [](unsigned char byte, std::string& result) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    result += "\\x";
    result += HEX_DIGITS[byte >> 4];
    result += HEX_DIGITS[byte & 0x0F];
  });
}

}  // namespace updater
