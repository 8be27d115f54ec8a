#pragma once
// Small text helpers of the RPC layer.

#include <string>
#include <string_view>

namespace roomwell::rpc {

// `text` in double quotes with backslash escapes: \" \\ \t \n \r \0, other control bytes as
// \u{1b}; every other byte unchanged.
std::string debug_quoted(std::string_view text);

// The description of a JSON library exception without its "[json.exception.kind.N] " tag.
std::string_view strip_json_tag(std::string_view what);

}  // namespace roomwell::rpc
