# Writes OUTPUT, a C++ source holding the exact bytes of every file in FILES (names relative to
# WEB_DIR) as roomwell::console::assets(). Run at build time:
#   cmake -DWEB_DIR=... -DFILES=a.html,b.js -DOUTPUT=... -P embed_assets.cmake
# FILES arrives comma-separated: a list separator would not survive the command line.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/RoomwellEmbed.cmake)
string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  roomwell_bytes_initializer("${WEB_DIR}/${name}" bytes)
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
roomwell_write_if_changed("${OUTPUT}" "${text}")
