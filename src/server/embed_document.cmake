# Writes OUTPUT, a C++ source holding the exact bytes of INPUT as roomwell::server::openrpc_document().
# Run at build time: cmake -DINPUT=... -DOUTPUT=... -P embed_document.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/RoomwellEmbed.cmake)
roomwell_bytes_initializer("${INPUT}" bytes)
set(text "// Generated from openrpc.json at build time; edit that file instead.
#include \"roomwell/server/openrpc_document.hpp\"

namespace roomwell::server {

namespace {
constexpr unsigned char kBytes[] = {
    ${bytes}
};
}  // namespace

std::string_view openrpc_document() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace roomwell::server
")
roomwell_write_if_changed("${OUTPUT}" "${text}")
