#pragma once
// Text helpers shared by the error types and log lines.

#include <string>
#include <string_view>

namespace roomwell {

// `text` in double quotes with backslash escapes: \" \\ \t \n \r \0, and \u{hex} for the other
// C0 controls, DEL and the C1 controls (U+0080..U+009F). Other bytes are copied unchanged, so a
// quoted name can neither break a log line nor forge one.
std::string debug_quoted(std::string_view text);

// The description of a JSON library exception without its "[json.exception.kind.N] " tag.
std::string_view strip_json_tag(std::string_view what);

}  // namespace roomwell
