#pragma once
// TOML text as the service and the CLI write it (the configuration file, profile files).

#include <string>
#include <string_view>

namespace roomwell::profile {

// A TOML basic string: `text` in double quotes with '"', '\\' and every control character
// (U+0000 to U+001F, U+007F) escaped; other characters as they are. `text` must be valid UTF-8.
std::string toml_string(std::string_view text);

}  // namespace roomwell::profile
