#pragma once
// The console's request policy: who is let in (the Host, the session and its key), what each
// path answers, and the headers every answer of its own carries. One object per process, used
// from the console's one I/O thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access.hpp"
#include "forward.hpp"
#include "roomwell/http/server.hpp"

namespace roomwell::console {

// The service's homeserver calls have limits of their own (30 s each by default); this only
// keeps a stuck service from holding a browser request for ever.
inline constexpr auto kForwardLimit = std::chrono::minutes(5);
// Whoever has no session yet may send no more than a sign-in needs.
inline constexpr std::size_t kBodyBeforeSession = 16 * 1024;
inline constexpr std::size_t kBodyInSession = 2 * 1024 * 1024;

struct Console {
  unsigned short port = 0;
  std::string token;
  std::filesystem::path socket_path;
  Sessions sessions;
  std::unique_ptr<Forwarder> forwarder;

  // Every request, once its body is read (or refused as too large).
  boost::asio::awaitable<http::Response> handle(http::Request request);
  // What the head alone decides, before any body is read: a foreign Host, and a call without a
  // session. Everything else gets at most kBodyBeforeSession of body until a session exists.
  http::HeadVerdict check_head(const http::Request& head) const;

 private:
  bool has_session(const http::Request& request) const;
  bool has_session_key(const http::Request& request) const;
  http::Response open_session(const http::Request& request);
  boost::asio::awaitable<http::Response> rpc(http::Request request);
  http::Response misdirected() const;
};

}  // namespace roomwell::console
