#pragma once
// Small text helpers of the RPC layer.

#include <string>
#include <string_view>

#include "roomwell/common/text.hpp"

namespace roomwell::rpc {

using roomwell::debug_quoted;

// The description of a JSON library exception without its "[json.exception.kind.N] " tag.
std::string_view strip_json_tag(std::string_view what);

}  // namespace roomwell::rpc
