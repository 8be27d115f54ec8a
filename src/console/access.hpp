#pragma once
// Who may use the console: the access token, sessions, and the request checks that keep other
// web sites and other host names out.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "roomwell/http/server.hpp"

namespace roomwell::console {

inline constexpr std::string_view kCookieName = "tavro_console";
inline constexpr std::string_view kCustomHeader = "x-tavro-console";

// 32 bytes from the kernel's random source as 64 lower-case hex digits; nullopt if the source fails.
std::optional<std::string> random_token();

// Equal length and bytes, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The first header of that name (case-insensitive), or none.
std::optional<std::string_view> header(const http::Request& request, std::string_view name);

// The value of cookie `name` in the request's Cookie headers, or none.
std::optional<std::string> cookie(const http::Request& request, std::string_view name);

// True when the Host (for HTTP/2 also :authority, see http::Request) is 127.0.0.1:PORT, localhost:PORT or [::1]:PORT.
bool host_allowed(const http::Request& request, unsigned short port);

// True unless the browser says the request comes from another site: an Origin other than this
// console's own, or Sec-Fetch-Site other than same-origin or none.
bool same_origin(const http::Request& request);

// Sessions handed out for the token; the oldest is dropped beyond kMaxSessions. Used from the
// console's one I/O thread only.
class Sessions {
 public:
  static constexpr std::size_t kMaxSessions = 64;

  // A new session id, or nullopt if no random bytes could be had.
  std::optional<std::string> open();
  bool valid(std::string_view id) const;
  // The session's short id (8 hex digits, random and unrelated to the secret id), which the audit
  // trail may show; none for an unknown id.
  std::optional<std::string> short_id(std::string_view id) const;

 private:
  struct Entry {
    std::string id;
    std::string short_id;
  };
  std::deque<Entry> ids_;
};

}  // namespace roomwell::console
