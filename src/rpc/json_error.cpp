/*
 * Drops the leading tag by narrowing the view, so the caller's buffer must outlive the result.
 */
#include "json_error.hpp"

namespace roomwell::rpc {

std::string_view strip_json_tag(std::string_view what) {
  if (!what.starts_with("[json.exception.")) return what;
  auto close = what.find("] ");
  if (close == std::string_view::npos) return what;
  return what.substr(close + 2);
}

}  // namespace roomwell::rpc
