/*
 * Serves a web console on the loopback addresses and passes its calls to the service's Unix
 * socket. At start the process loads its configuration, makes a token, binds the port, writes the
 * token file and then runs the I/O loop. Each request has its host name checked and is then routed
 * by path: one route trades the token for a session cookie, and the call route demands that cookie
 * before it forwards a body. Port, token, sessions and forwarder sit in one shared object without
 * locks, which holds only while a single thread runs the loop.
 */
#include "roomwell/console/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "access.hpp"
#include "assets.hpp"
#include "forward.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/common/write_all.hpp"
#include "roomwell/http/server.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/logging/pipeline.hpp"
#include "roomwell/profile/config.hpp"
#include "roomwell/profile/paths.hpp"

namespace roomwell::console {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// Scripts, styles and requests only from the console itself; nothing inline, no frames, no forms
// that post elsewhere.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The service's homeserver calls have limits of their own (30 s each by default); this only
// keeps a stuck service from holding a browser request for ever.
constexpr auto kForwardLimit = std::chrono::minutes(5);
// Ample for the expected body: {"token":"..."} around 64 hex digits is 76 bytes.
constexpr std::size_t kMaxTokenBody = 1024;

// The other response helpers all build on this one, so the security headers are set in a single
// place. A response made without it would lack them.
Response answer(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)},
               {"content-security-policy", kContentSecurityPolicy},
               {"x-content-type-options", "nosniff"},
               {"x-frame-options", "DENY"},
               {"referrer-policy", "no-referrer"},
               {"cross-origin-opener-policy", "same-origin"},
               {"cross-origin-resource-policy", "same-origin"},
               {"cache-control", "no-store"}};
  r.body = std::move(body);
  return r;
}

Response text(unsigned status, std::string body) {
  return answer(status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

// The nested braces matter: nlohmann reads a list of pairs that each start with a string as an
// object, so this yields {"error":{"message":"..."}}.
Response json_error(unsigned status, const std::string& message) {
  return answer(status, "application/json", nlohmann::json{{"error", {{"message", message}}}}.dump());
}

Response asset_answer(const Asset& asset, unsigned status = 200) {
  return answer(status, std::string(asset.content_type), std::string(asset.bytes));
}

// Cuts the target at the first '?' or '#': "/app.js?v=2" gives "/app.js". The result is a view
// into the caller's string and must not outlive it.
std::string_view path_of(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// The state shared by all requests. The port stays 0 and the forwarder null until start-up fills
// them in, which must happen before the loop runs. Sessions live in memory only, so a restart ends
// them all.
struct Console {
  unsigned short port = 0;
  std::string token;
  fs::path socket_path;
  Sessions sessions;
  std::unique_ptr<Forwarder> forwarder;

  bool has_session(const Request& request) const {
    const std::optional<std::string> id = cookie(request, kCookieName);
    return id && sessions.valid(*id);
  }

  // Requests that change something must come from the console's own pages: a custom header
  // (which no other site can add without a CORS grant, never given here) and no foreign origin.
  static bool from_console_page(const Request& request) {
    const auto custom = header(request, kCustomHeader);
    return custom && *custom == "1" && same_origin(request);
  }

  // Trades the token for a session cookie. The checks run from cheap to costly: page origin, size,
  // JSON shape, then the token itself.
  Response open_session(const Request& request) {
    if (!from_console_page(request)) return json_error(403, "Forbidden: not sent by the console's page");
    if (request.body.size() > kMaxTokenBody) return json_error(413, "Token body too large");
    // With exceptions turned off, malformed JSON gives a discarded value. That is not an object,
    // so it ends in the same 403 as a wrong token.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    const nlohmann::json* given = body.is_object() && body.contains("token") ? &body["token"] : nullptr;
    // The is_string test must come before get, which throws on another type such as {"token": 5}.
    if (given == nullptr || !given->is_string() || !constant_time_equal(given->get<std::string>(), token)) {
      return json_error(403, "Wrong token: open the link the console printed at its latest start");
    }
    const std::optional<std::string> id = sessions.open();
    if (!id) return json_error(500, "No random bytes for a session");
    Response r = answer(204, "text/plain; charset=utf-8", "");
    // HttpOnly keeps the id from page scripts, and SameSite=Strict keeps the browser from
    // attaching it to requests that other sites start. Without Max-Age or Expires the cookie lasts
    // only for the browser's own session.
    r.headers.emplace_back("set-cookie",
                           std::string(kCookieName) + "=" + *id + "; Path=/; HttpOnly; SameSite=Strict");
    return r;
  }

  // Takes the request by value, so the coroutine frame owns it while the forward is suspended. A
  // missing session gives 401 and a foreign page 403, and both are decided before the service is
  // contacted.
  asio::awaitable<Response> rpc(Request request) {
    if (!has_session(request)) co_return json_error(401, "No console session: open the link the console printed at start");
    if (!from_console_page(request)) co_return json_error(403, "Forbidden: not sent by the console's page");
    if (request.body_status != http::BodyStatus::Complete) co_return json_error(413, "Request body too large");
    const std::optional<std::string> id = cookie(request, kCookieName);
    // The audit trail gets the short id, never the cookie's value, which would be enough to use
    // the session. "-" stands in when no short id is found.
    const std::optional<std::string> session = id ? sessions.short_id(*id) : std::nullopt;
    std::string client = "tavro-roomwell-console/" ROOMWELL_VERSION " session=" + session.value_or("-");
    ForwardResult result = co_await forwarder->forward(std::move(request.body), std::move(client));
    // Must be tested before reached, which is false after a timeout too; the other order would
    // report a slow service as unreachable.
    if (result.timed_out) {
      co_return json_error(504, "The service gave no answer within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kForwardLimit).count()) +
                                    " seconds");
    }
    if (!result.reached) {
      // The path can hold any bytes, while dump() throws on invalid UTF-8, hence lossy_utf8. The
      // extra fields let a client tell this case from other 502 answers.
      nlohmann::json body = {
          {"error", {{"message", "The service is not reachable at " + lossy_utf8(socket_path.string()) + ": " +
                                     result.error}}},
          {"service_down", true},
          {"socket_path", lossy_utf8(socket_path.string())}};
      co_return answer(502, "application/json", body.dump());
    }
    // Status and body pass through as the service gave them, error statuses included. Of its
    // headers only the content type is kept; the rest are the console's own.
    Response r = answer(result.status, result.content_type.empty() ? "application/json" : result.content_type, "");
    r.body = std::move(result.body);
    co_return r;
  }

  asio::awaitable<Response> handle(Request request) {
    // Only the loopback names: a foreign name pointed at 127.0.0.1 (DNS rebinding) is refused.
    if (!host_allowed(request, port)) co_return text(421, "Misdirected request: use http://127.0.0.1:" + std::to_string(port) + "/");
    // A view into request.target, so it must not be read once the request has been moved into rpc.
    const std::string_view path = path_of(request.target);
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path == "/rpc") {
      if (request.method != "POST") co_return text(405, "Method not allowed");
      Response r = co_await rpc(std::move(request));
      co_return r;
    }
    if (path == "/session") {
      if (request.method != "POST") co_return text(405, "Method not allowed");
      co_return open_session(request);
    }
    if (path == "/" || path == "/index.html") {
      if (!get) co_return text(405, "Method not allowed");
      // The page itself answers with 401 instead of redirecting, so the address stays the same.
      // Both pages must be embedded under exactly these paths, since the lookup result is
      // dereferenced directly.
      if (!has_session(request)) co_return asset_answer(*find_asset("/unauthorized.html"), 401);
      co_return asset_answer(*find_asset("/index.html"));
    }
    // Scripts and styles hold no data: they load without a session, so the sign-in page works.
    if (const Asset* asset = find_asset(path); asset != nullptr && path != "/unauthorized.html") {
      if (!get) co_return text(405, "Method not allowed");
      co_return asset_answer(*asset);
    }
    co_return text(404, "Not found");
  }
};

// <tree>/var/console, made 0700 where missing, and refused unless it is a directory of ours
// that nobody else can write.
std::optional<std::string> prepare_token_dir(const fs::path& dir) {
  std::error_code ec;
  // Creates missing parents too and succeeds when the directory already exists. New directories
  // get their mode from the umask, so the mode is tightened below.
  fs::create_directories(dir, ec);
  if (ec) return "cannot create " + lossy_utf8(dir.string()) + ": " + os_error_text(ec.value());
  struct stat st{};
  // lstat describes a symbolic link itself, not its target, so a link placed at this path fails
  // the directory test.
  if (::lstat(dir.c_str(), &st) != 0) return "cannot read " + lossy_utf8(dir.string()) + ": " + os_error_text(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return lossy_utf8(dir.string()) + " is not a directory owned by this user";
  }
  // Any group or other bit triggers the chmod: 0755 & 0077 is 0055, so the mode becomes 0700. A
  // directory that is already 0700 is left alone.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return "cannot restrict " + lossy_utf8(dir.string()) + ": " + os_error_text(errno);
  }
  return std::nullopt;
}

// Writes the token to `file` (mode 0600) through a fresh temporary file and a rename, so the
// token is never readable by others, not even for a moment.
std::optional<std::string> write_token(const fs::path& file, const std::string& token) {
  if (auto fault = prepare_token_dir(file.parent_path())) return fault;
  // The temporary file sits beside the target because rename cannot cross file systems. A leftover
  // of the same name is removed first, as O_EXCL refuses an existing file.
  const fs::path temp = file.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + lossy_utf8(temp.string()) + ": " + os_error_text(errno);
  std::error_code failure;
  // The umask may have cleared bits from the mode given to open; this sets exactly 0600. From here
  // on the first failure is kept and later steps are skipped, except close, which must run to free
  // the descriptor.
  if (::fchmod(fd, 0600) != 0) failure = {errno, std::generic_category()};
  if (!failure) failure = write_all(fd, token + "\n");
  // Flushes the contents before the rename, so that a crash is less likely to leave the final name
  // on an empty file.
  if (!failure && ::fsync(fd) != 0) failure = {errno, std::generic_category()};
  if (::close(fd) != 0 && !failure) failure = {errno, std::generic_category()};
  if (!failure && ::rename(temp.c_str(), file.c_str()) != 0) failure = {errno, std::generic_category()};
  if (failure) {
    ::unlink(temp.c_str());
    return "cannot write " + lossy_utf8(file.string()) + ": " + os_error_text(failure);
  }
  return std::nullopt;
}

// Returns the exit status, so that a caller can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

}  // namespace

// Apart from IPv6, every start-up step is required, and its failure ends the process with status
// 1.
int run_console_process() {
  logging::install_pipeline(logging::Filter::from_env(), nullptr, "roomwell.console");

  // Start-up work before any I/O thread runs, so reading files here blocks nobody.
  SResult<profile::RoomwellConfig> config = profile::load_config();
  if (!config) return fail("cannot read the configuration " + lossy_utf8(profile::config_path().string()) +
                           ": " + config.error().display());
  if (config->server_socket_path.empty()) {
    return fail("no service socket path: set HOME, TAVRO_SOCKET_DIR or server_socket_path in " +
                lossy_utf8(profile::config_path().string()));
  }

  auto console = std::make_shared<Console>();
  console->socket_path = config->server_socket_path;
  std::optional<std::string> token = random_token();
  if (!token) return fail("cannot get random bytes for the access token: " + os_error_text(errno));
  console->token = *token;

  asio::io_context ioc(1);
  std::vector<asio::ip::tcp::acceptor> acceptors;
  auto v4 = http::listen_tcp(ioc, asio::ip::address_v4::loopback(), config->ui_port);
  if (!v4) return fail("cannot listen on 127.0.0.1:" + std::to_string(config->ui_port) + ": " + v4.error());
  // Read back from the socket, not the configuration: with ui_port 0 the system picks a free port.
  // The IPv6 listener, the Host check and the printed link all need the real number.
  console->port = v4->local_endpoint().port();
  acceptors.push_back(std::move(v4.value()));
  // ::1 where the host has IPv6; without it the console is reached on 127.0.0.1 alone.
  auto v6 = http::listen_tcp(ioc, asio::ip::address_v6::loopback(), console->port);
  if (v6) {
    acceptors.push_back(std::move(v6.value()));
  } else {
    logging::warn(logging::targets::kServer, "Not listening on [::1]:" + std::to_string(console->port) + ": " + v6.error());
  }

  const fs::path token_file = profile::log_dir().parent_path() / "console" / "token";
  // Written only once the IPv4 port is bound. A start that fails because the port is taken leaves
  // the existing token file as it was.
  if (auto fault = write_token(token_file, console->token)) return fail(*fault);

  console->forwarder = std::make_unique<Forwarder>(console->socket_path, kForwardLimit);
  // The handler shares ownership of the console, so the state lives as long as the handler can be
  // called.
  auto handler = std::make_shared<const http::Handler>([console](Request request) -> asio::awaitable<Response> {
    Response r = co_await console->handle(std::move(request));
    co_return r;
  });
  http::ServerOptions options;
  // Each loop works on an acceptor inside the vector, so nothing may be added to it after this
  // point: growth would move the elements.
  for (auto& acceptor : acceptors) {
    // Runs when an accept loop ends for whatever reason. The process exits at once, so that it
    // does not linger without accepting connections.
    asio::co_spawn(ioc, http::accept_loop(acceptor, {}, handler, options), [](std::exception_ptr, std::string reason) {
      std::cerr << "Error: the console stopped accepting connections: " << reason << std::endl;
      std::_Exit(1);
    });
  }

  // The token opens the console with the operator's rights: it is shown on a terminal, where only
  // the operator reads it, but never written to a pipe, a file or the journal, which others may
  // read; there the line says where the token is.
  const std::string site = "http://127.0.0.1:" + std::to_string(console->port) + "/";
  // The token goes after '#' because browsers do not send that part of an address to the server;
  // the page has to read it and post it to /session.
  if (::isatty(STDOUT_FILENO) == 1) {
    std::cout << "Console: " << site << "#token=" << console->token << "\n";
  } else {
    std::cout << "Console: " << site << " (open " << site << "#token= followed by the token in the token file)\n";
  }
  std::cout << "Token file: " << lossy_utf8(token_file.string()) << "\n"
            << "Service socket: " << lossy_utf8(console->socket_path.string()) << std::endl;
  // Blocks here for the life of the process, running every handler on this thread.
  ioc.run();
  return 0;
}

}  // namespace roomwell::console
