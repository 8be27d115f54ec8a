/*
 * Describes, repairs and cuts text by stepping through it with decode_utf8.
 */
#include "roomwell/common/utf8.hpp"

namespace roomwell {

std::string Utf8Fault::description() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string lossy_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8(text, i);
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      out.append(kReplacement);
    }
    // An invalid part is at least one byte long, so the loop always advances. E2 82 41 gives one
    // U+FFFD for the first two bytes, then "A".
    i += seq.length;
  }
  return out;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t end = 0;
  while (end < max_bytes) {
    const Utf8Sequence seq = decode_utf8(text, end);
    const std::size_t step = seq.valid ? seq.length : 1;
    // A sequence that would cross the limit is left out whole: for "a€" (1 + 3 bytes) and a limit
    // of 3 the answer is 1.
    if (end + step > max_bytes) break;
    end += step;
  }
  return end;
}

}  // namespace roomwell
