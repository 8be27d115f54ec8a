#pragma once
// The console's files, embedded at build time from web/.

#include <string_view>
#include <vector>

namespace roomwell::console {

struct Asset {
  std::string_view path;          // "/app.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view bytes;
};

const std::vector<Asset>& assets();

// The asset at `path`, or null.
const Asset* find_asset(std::string_view path);

}  // namespace roomwell::console
