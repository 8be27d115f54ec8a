#pragma once
// Paths below the operator's home directory. Nothing here creates directories or caches a value:
// each call reads the environment afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace roomwell::profile {

// HOME when set and non-empty (byte for byte), else the user database's home directory for the
// real user id, else nothing.
std::optional<std::filesystem::path> home_dir();

// <base>/tavro/cfg/matrix, <base>/tavro/cfg/tavro_roomwell.toml, <base>/tavro/var/logs, where
// <base> is home_dir() or /tmp.
std::filesystem::path profile_dir();
std::filesystem::path config_path();
std::filesystem::path log_dir();

// Joins with one '/' unless `left` is empty or already ends with '/'.
std::filesystem::path join_path(const std::filesystem::path& left, const std::string& right);

// Why the socket directory cannot be resolved: HOME absent or not valid UTF-8.
struct HomeMissing {
  std::string reason;  // "environment variable not found" or "environment variable was not valid unicode"
};

// TAVRO_SOCKET_DIR (when set and valid UTF-8) or $HOME/tavro/var/sockets, joined with
// "tavro_roomwell". Only HOME counts here: no user-database or /tmp fallback.
std::variant<std::filesystem::path, HomeMissing> socket_dir();
// socket_dir() joined with "rpc.sock".
std::variant<std::filesystem::path, HomeMissing> socket_path();

}  // namespace roomwell::profile
