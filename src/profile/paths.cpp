/*
 * Builds the service's paths as plain text joins, without checking that anything exists. The
 * profile, configuration and log paths pass through home_dir() and base_dir(), so a lookup that
 * finds no home still ends in a usable path. The socket paths read the environment themselves and
 * return HomeMissing instead, which socket_path() hands on unchanged. No state is shared between
 * calls, but getenv requires that no other thread changes the environment meanwhile.
 */
#include "roomwell/profile/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "paths_internal.hpp"
#include "roomwell/common/utf8.hpp"

namespace roomwell::profile {

namespace {

// "/a" and "/a/" joined with "b" both give "/a/b"; an empty `left` gives the relative "b".
std::string join_text(std::string left, std::string_view right) {
  if (!left.empty() && left.back() != '/') left += '/';
  left += right;
  return left;
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> user_db_home(uid_t uid, long buffer_size) {
  if (buffer_size <= 0) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(buffer_size));
  passwd entry{};
  passwd* found = nullptr;
  // One attempt only: ERANGE (buffer too small) is treated like a missing entry.
  const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // `pw_dir` points into `buffer`, which dies on return, so the path must take its own copy here.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> home_dir_from(const char* home_env, uid_t uid, long buffer_size) {
  if (home_env != nullptr && home_env[0] != '\0') return std::filesystem::path(home_env);
  return user_db_home(uid, buffer_size);
}

std::filesystem::path base_dir(const std::optional<std::filesystem::path>& home) {
  return home ? *home : std::filesystem::path("/tmp");
}

}  // namespace detail

std::optional<std::filesystem::path> home_dir() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; without this fallback user_db_home would
  // refuse the size and find no entry.
  if (size <= 0) size = 512;
  return detail::home_dir_from(std::getenv("HOME"), getuid(), size);
}

std::filesystem::path profile_dir() { return join_path(detail::base_dir(home_dir()), "tavro/cfg/matrix"); }

std::filesystem::path config_path() {
  return join_path(detail::base_dir(home_dir()), "tavro/cfg/tavro_roomwell.toml");
}

std::filesystem::path log_dir() {
  return join_path(join_path(join_path(detail::base_dir(home_dir()), "tavro"), "var"), "logs");
}

std::filesystem::path join_path(const std::filesystem::path& left, const std::string& right) {
  // Plain byte concatenation: path::operator/ would drop `left` for an absolute `right` and may
  // normalise separators, while the rule here is exactly "one '/' unless already there".
  return std::filesystem::path(join_text(left.native(), right));
}

std::variant<std::filesystem::path, HomeMissing> socket_dir() {
  std::string base;
  const char* override_dir = std::getenv("TAVRO_SOCKET_DIR");
  // An override that is not valid UTF-8 is passed over without an error, and HOME decides.
  if (override_dir != nullptr && valid_utf8(override_dir)) {
    base = override_dir;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return HomeMissing{"environment variable not found"};
    if (!valid_utf8(home)) return HomeMissing{"environment variable was not valid unicode"};
    // HOME=/home/op ends up as /home/op/tavro/var/sockets/tavro_roomwell.
    base = std::string(home) + "/tavro/var/sockets";
  }
  return std::filesystem::path(join_text(std::move(base), "tavro_roomwell"));
}

std::variant<std::filesystem::path, HomeMissing> socket_path() {
  auto dir = socket_dir();
  if (auto* missing = std::get_if<HomeMissing>(&dir)) return *missing;
  return join_path(std::get<std::filesystem::path>(dir), "rpc.sock");
}

}  // namespace roomwell::profile
