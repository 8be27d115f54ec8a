/*
 * Makes foreign text fit for a single log line and trims the tag from JSON library messages.
 */
#include "roomwell/common/text.hpp"

namespace roomwell {

namespace {

void append_code(std::string& out, unsigned c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += kHex[c >> 4];
  out += kHex[c & 0xf];
  out += '}';
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_code(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          append_code(out, static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// "[json.exception.parse_error.101] parse error" becomes "parse error"; a text without the opening
// tag or its "] " comes back whole. The result views the caller's buffer and must not outlive it.
std::string_view strip_json_tag(std::string_view what) {
  if (!what.starts_with("[json.exception.")) return what;
  auto close = what.find("] ");
  if (close == std::string_view::npos) return what;
  return what.substr(close + 2);
}

}  // namespace roomwell
