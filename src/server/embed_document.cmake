# Writes OUTPUT, a C++ source holding the exact bytes of INPUT as roomwell::server::openrpc_document().
# Run at build time: cmake -DINPUT=... -DOUTPUT=... -P embed_document.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes per line.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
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
# Rewrite only on change, so an unchanged document does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
