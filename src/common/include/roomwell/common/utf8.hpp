#pragma once
// The one UTF-8 decoder of the service (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF) and the checks built on it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roomwell {

struct Utf8Sequence {
  // Valid: the bytes of the sequence. Invalid: the bytes of its longest prefix that could still
  // have begun a valid sequence (at least 1); one U+FFFD stands for them.
  std::size_t length = 1;
  char32_t code_point = 0;  // valid sequences only
  bool valid = false;
  bool truncated = false;   // invalid only because the text ends inside the sequence
};

// The sequence starting at text[i]; `i` must be inside `text`.
inline Utf8Sequence decode_utf8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {1, lead, true, false};
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, 0, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= text.size()) return {k, 0, false, true};
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {k, 0, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {width, cp, true, false};
}

// The first fault of a text that is not UTF-8.
struct Utf8Fault {
  std::size_t valid_up_to = 0;           // length of the valid prefix
  std::optional<std::size_t> error_len;  // bytes of the invalid sequence; empty: the text ends inside one

  // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string description() const;
};

inline std::optional<Utf8Fault> find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // most text is ASCII: no decoding for it
      ++i;
      continue;
    }
    const Utf8Sequence seq = decode_utf8(text, i);
    if (!seq.valid) {
      if (seq.truncated) return Utf8Fault{i, std::nullopt};
      return Utf8Fault{i, seq.length};
    }
    i += seq.length;
  }
  return std::nullopt;
}

inline bool valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

// `text` with each invalid part (as decode_utf8 delimits it) replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The length of the longest prefix of `text` of at most `max_bytes` bytes that does not end inside
// a valid sequence (invalid bytes count as one-byte units).
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

}  // namespace roomwell
