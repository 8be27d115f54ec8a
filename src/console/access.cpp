/*
 * Decides which HTTP requests the console accepts and keeps its list of sessions. host_allowed and
 * same_origin judge a request by its headers alone, using the case-blind lookup in header().
 * Sessions hands out random ids, forgets the oldest beyond a limit, and later recognises an id by
 * comparing it with those it still holds.
 */
#include "access.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <boost/beast/core/string.hpp>

namespace roomwell::console {

namespace {

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// 32 random bytes as 64 lowercase hex digits, or nullopt when the system gives no randomness;
// callers must not go on without a token.
std::optional<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues where it stopped.
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  return text;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time does not
// depend on where two texts differ. Only texts of equal length get that far.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The first header of that name wins. The view points into the request, which must outlive it.
std::optional<std::string_view> header(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Goes through every Cookie header and returns the first match as a copy. Header names ignore
// case, cookie names do not.
std::optional<std::string> cookie(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (!iequals(key, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view pair = trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Only the first '=' splits, so "id=x=y" gives the value "x=y"; a piece without '=' is
      // skipped.
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(pair.substr(0, eq)) == name) return std::string(trim(pair.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

bool host_allowed(const http::Request& request, unsigned short port) {
  std::optional<std::string_view> host = header(request, "host");
  if (!host) return false;
  // NAME:PORT, compared in pieces (building the text trips a false -Wrestrict of g++ 12 at -O3).
  const std::string port_text = std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The size check comes first and keeps the index and both substr calls in range. For port 8080
    // "LOCALHOST:8080" matches, while "localhost" without a port does not.
    if (host->size() == name.size() + 1 + port_text.size() && iequals(host->substr(0, name.size()), name) &&
        (*host)[name.size()] == ':' && host->substr(name.size() + 1) == port_text) {
      return true;
    }
  }
  return false;
}

// Each header is checked only if present, so a request with neither passes.
bool same_origin(const http::Request& request) {
  if (const auto site = header(request, "sec-fetch-site")) {
    if (!iequals(*site, "same-origin") && !iequals(*site, "none")) return false;
  }
  if (const auto origin = header(request, "origin")) {
    std::optional<std::string_view> host = header(request, "host");
    if (!host) return false;
    if (!iequals(*origin, "http://" + std::string(*host))) return false;
  }
  return true;
}

std::optional<std::string> Sessions::open() {
  std::optional<std::string> id = random_token();
  std::optional<std::string> shown = random_token();
  if (!id || !shown) return std::nullopt;
  // The short id comes from a second token, so showing it reveals nothing of the real id.
  ids_.push_back({*id, shown->substr(0, 8)});
  // Entries are added at the back, so the front is the oldest session, and its id stops being
  // valid here.
  if (ids_.size() > kMaxSessions) ids_.pop_front();
  return id;
}

bool Sessions::valid(std::string_view id) const {
  bool found = false;
  // Every id is compared, so the time taken says nothing about which one came close.
  for (const Entry& known : ids_) found |= constant_time_equal(known.id, id);
  return found;
}

// Gives the short id of a live session, nullopt for an unknown one. It runs through the whole list
// even after a match, as valid() does.
std::optional<std::string> Sessions::short_id(std::string_view id) const {
  std::optional<std::string> found;
  for (const Entry& known : ids_) {
    if (constant_time_equal(known.id, id)) found = known.short_id;
  }
  return found;
}

}  // namespace roomwell::console
