#pragma once
// UTF-8 checks shared by the path, profile and configuration code.

#include <string_view>

namespace roomwell::profile::detail {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace roomwell::profile::detail
