#pragma once
// The console's access token on disk: the operator's way to open the console when its start-up
// line went to the journal. Blocking; run before the I/O thread serves.

#include <filesystem>
#include <optional>
#include <string>

namespace roomwell::console {

// Writes `token` to `file` (mode 0600, its directory 0700 and ours) through a fresh temporary
// file and a rename, so the token is never readable by others, not even for a moment. The text
// for "Error: " + text on failure.
std::optional<std::string> write_token(const std::filesystem::path& file, const std::string& token);

}  // namespace roomwell::console
