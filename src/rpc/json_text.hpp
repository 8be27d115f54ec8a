#pragma once
// Compact JSON text of a value, written straight into a string: the bytes of
// value.dump(-1, ' ', false, error_handler_t::replace), without dump's per-call set-up (a shared
// output adapter, the locale, a 512-byte buffer), which costs more than a small answer itself.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace roomwell::rpc {

// Appends the compact text of `value`. Strings of printable ASCII, integers, booleans, null and
// containers of them are written here; floats, binary values and strings with other bytes go
// through nlohmann's serializer, so the text is always what dump() gives.
void append_json_text(std::string& out, const nlohmann::json& value);

// Appends `text` as a JSON string, as dump() writes a string value.
void append_json_string(std::string& out, const std::string& text);

}  // namespace roomwell::rpc
