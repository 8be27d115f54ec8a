/*
 * Appends JSON values to a string as compact text, matching what dump() gives when invalid UTF-8
 * is replaced. append_json_text walks the value, calling itself for array elements and object
 * members, and passes keys to append_json_string. Integers and ASCII strings are formatted in
 * place; other strings, floats and the remaining kinds go through dumped(), which builds a
 * temporary string first. Text already in the output stays untouched.
 */
#include "json_text.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace roomwell::rpc {

using nlohmann::json;

namespace {

// The replace handler turns invalid UTF-8 into U+FFFD; the default strict handler would throw.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code is not read.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Whether every byte is ASCII: only then are the escapes below the whole story (other bytes
// need UTF-8 checking and replacement, which the serializer does).
bool ascii(const std::string& text) {
  for (const char c : text) {
    // Where plain char is signed, 0xC3 would be negative and pass as ASCII without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The escapes dump() writes without ensure_ascii: the short forms, then \u00xx in lower-case hex
// for the other control characters. DEL and '/' stay as they are.
void append_ascii_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  if (ascii(text)) {
    append_ascii_string(out, text);
  } else {
    out += dumped(json(text));
  }
}

void append_json_text(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get_ref<const json::boolean_t&>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      append_integer(out, value.get_ref<const json::number_integer_t&>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, value.get_ref<const json::number_unsigned_t&>());
      return;
    case json::value_t::string: {
      const auto& text = value.get_ref<const json::string_t&>();
      if (ascii(text)) {
        append_ascii_string(out, text);
      } else {
        out += dumped(value);
      }
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // The library's default object type is an ordered map, so members come out sorted by key.
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_text(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::number_float:
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  // For floats the library picks the digits, and writes null for NaN and infinity.
  out += dumped(value);
}

}  // namespace roomwell::rpc
