# Writes OUTPUT, a C++ source holding the exact bytes of every file in FILES (names relative to
# WEB_DIR) as roomwell::console::assets(). Run at build time:
#   cmake -DWEB_DIR=... -DFILES=a.html,b.js -DOUTPUT=... -P embed_assets.cmake
# FILES arrives comma-separated: a list separator would not survive the command line.
string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "${WEB_DIR}/${name} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "${name}: no content type known for this kind of file")
  endif()
  string(APPEND arrays "constexpr unsigned char k${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND entries "      {\"/${name}\", \"${type}\", {reinterpret_cast<const char*>(k${index}), sizeof k${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from src/console/web at build time; edit those files instead.
#include \"assets.hpp\"

namespace roomwell::console {

namespace {
${arrays}}  // namespace

const std::vector<Asset>& assets() {
  static const std::vector<Asset> table = {
${entries}  };
  return table;
}

const Asset* find_asset(std::string_view path) {
  for (const Asset& asset : assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace roomwell::console
")
# Rewrite only on change, so unchanged files do not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
