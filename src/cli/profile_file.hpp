#pragma once
// Profile files as `profiles add` writes them: the TOML text, and the file put in place whole
// (mode 0600, written beside its final name and renamed), so the service never reads half a file.

#include <filesystem>
#include <optional>
#include <string>

#include "roomwell/profile/profiles.hpp"

namespace roomwell::cli {

// The file's text: a comment line, then server_url, username, password and, when set,
// registration_token and admin_api, one `key = "value"` line each.
std::string profile_text(const profile::ProfileConfig& config);

// Writes `text` as `dir`/`name`.toml with mode 0600, creating `dir` (mode 0700) when missing. An
// existing file is refused unless `replace`; then "exists" is set. The error text, if any.
std::optional<std::string> write_profile_file(const std::filesystem::path& dir, const std::string& name,
                                              const std::string& text, bool replace, bool* exists = nullptr);

}  // namespace roomwell::cli
