/*
 * Quotes text for messages with control characters escaped, and shortens JSON library exception
 * texts to their description.
 */
#include "text.hpp"

namespace roomwell::rpc {

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, so that bytes from 0x80 up pass through unchanged instead of comparing as negative
  // and below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view strip_json_tag(std::string_view what) {
  if (!what.starts_with("[json.exception.")) return what;
  auto close = what.find("] ");
  if (close == std::string_view::npos) return what;
  return what.substr(close + 2);
}

}  // namespace roomwell::rpc
