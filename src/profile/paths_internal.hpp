#pragma once
// Seams of the home-directory lookup, so tests can reach the "no entry" branches that the
// machine's own user database never takes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace roomwell::profile {

// Joins with one '/' unless `left` is empty or already ends with '/'.
std::filesystem::path join_path(const std::filesystem::path& left, const std::string& right);

}  // namespace roomwell::profile

namespace roomwell::profile::detail {

// The home directory of `uid` from the user database, looked up once with a scratch buffer of
// `buffer_size` bytes. A buffer that is too small counts as no entry; so does an empty home.
std::optional<std::filesystem::path> user_db_home(uid_t uid, long buffer_size);

// home_dir() with its inputs given: `home_env` is HOME's value or null when unset.
std::optional<std::filesystem::path> home_dir_from(const char* home_env, uid_t uid, long buffer_size);

// The home directory or /tmp.
std::filesystem::path base_dir(const std::optional<std::filesystem::path>& home);

}  // namespace roomwell::profile::detail
