#pragma once
// The wording of JSON library failures as the RPC layer reports them.

#include <string_view>

namespace roomwell::rpc {

// The description of a JSON library exception without its "[json.exception.kind.N] " tag.
std::string_view strip_json_tag(std::string_view what);

}  // namespace roomwell::rpc
