#pragma once
// Turning toml++ outcomes into the service's own fault descriptions.

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace roomwell::profile::detail {

// " at line L, column C".
std::string at_position(const toml::source_position& pos);

// "invalid TOML syntax at line L, column C: " + toml++'s description. With `redact` set, every
// piece of the description that toml++ copies from the document (the "saw ..." part, quoted keys
// and values) is dropped, so the text can be logged for files that hold secrets.
std::string describe_syntax_error(const toml::parse_error& err, bool redact);

// "missing field `name` at line 1, column 1": the record is the document's top-level table.
std::string missing_field(std::string_view name);

// "invalid type: expected <expected> for `name` at line L, column C", at the value.
std::string wrong_type(std::string_view name, std::string_view expected, const toml::node& value);

}  // namespace roomwell::profile::detail
