#pragma once
// The OpenRPC description of the JSON-RPC API: the text of src/server/openrpc.json, embedded at
// build time and served unchanged.

#include <string_view>

namespace roomwell::server {

// The document's exact bytes; static storage, valid for the life of the process.
std::string_view openrpc_document();

}  // namespace roomwell::server
