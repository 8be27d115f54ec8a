#include "roomwell/profile/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "paths_internal.hpp"
#include "utf8.hpp"

namespace roomwell::profile {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence starting with `lead`, and the range its second byte must
// fall in (the ranges exclude overlongs, surrogates and code points above U+10FFFF).
struct LeadInfo {
  int length;
  unsigned char second_lo;
  unsigned char second_hi;
};

LeadInfo lead_info(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the valid sequence at `i`, or the negated length of the maximal ill-formed subpart
// (at least 1) that one U+FFFD replaces.
long sequence_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  const LeadInfo info = lead_info(lead);
  if (info.length == 0) return -1;
  for (int k = 1; k < info.length; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? info.second_lo : 0x80;
    const unsigned char hi = k == 1 ? info.second_hi : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return info.length;
}

std::string join_text(std::string left, std::string_view right) {
  if (!left.empty() && left.back() != '/') left += '/';
  left += right;
  return left;
}

}  // namespace

namespace detail {

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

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
  if (override_dir != nullptr && detail::valid_utf8(override_dir)) {
    base = override_dir;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return HomeMissing{"environment variable not found"};
    if (!detail::valid_utf8(home)) return HomeMissing{"environment variable was not valid unicode"};
    base = std::string(home) + "/tavro/var/sockets";
  }
  return std::filesystem::path(join_text(std::move(base), "tavro_roomwell"));
}

std::variant<std::filesystem::path, HomeMissing> socket_path() {
  auto dir = socket_dir();
  if (auto* missing = std::get_if<HomeMissing>(&dir)) return *missing;
  return join_path(std::get<std::filesystem::path>(dir), "rpc.sock");
}

std::string lossy_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += kReplacement;
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace roomwell::profile
