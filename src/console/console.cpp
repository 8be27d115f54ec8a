// The console process: its configuration, listeners and token file, then serving.
#include "roomwell/console/console.hpp"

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

#include "access.hpp"
#include "forward.hpp"
#include "request_policy.hpp"
#include "token_file.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/utf8.hpp"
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

// The console's listener: a browser speaks HTTP/1.1 and never h2c, and nobody holds a
// connection or the console's memory.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxConnections = 64;

int fail(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

}  // namespace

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
  if (!v4) return fail("cannot listen on 127.0.0.1:" + std::to_string(config->ui_port) + ": " + v4.error().text);
  console->port = v4->local_endpoint().port();
  acceptors.push_back(std::move(v4.value()));
  // ::1 where the host has IPv6; without it the console is reached on 127.0.0.1 alone. Anything
  // else that stops it is fatal: "localhost" may resolve to ::1 first, and another program
  // holding [::1]:PORT would then get the operator's browser (and could show a fake sign-in).
  auto v6 = http::listen_tcp(ioc, asio::ip::address_v6::loopback(), console->port);
  if (v6) {
    acceptors.push_back(std::move(v6.value()));
  } else if (v6.error().os_error == EADDRNOTAVAIL || v6.error().os_error == EAFNOSUPPORT) {
    logging::warn(logging::targets::kServer, "Not listening on [::1]:" + std::to_string(console->port) + ": " +
                                                 v6.error().text);
  } else {
    return fail("cannot listen on [::1]:" + std::to_string(console->port) + ": " + v6.error().text);
  }

  const fs::path token_file = profile::log_dir().parent_path() / "console" / "token";
  if (auto fault = write_token(token_file, console->token)) return fail(*fault);

  console->forwarder = std::make_unique<Forwarder>(ioc.get_executor(), console->socket_path, kForwardLimit);
  auto handler = std::make_shared<const http::Handler>([console](Request request) -> asio::awaitable<Response> {
    Response r = co_await console->handle(std::move(request));
    co_return r;
  });
  http::ServerOptions options;
  options.h2c = false;
  options.max_body = kBodyInSession;
  options.head_timeout = kHeadTimeout;
  options.idle_timeout = kIdleTimeout;
  options.connections = std::make_shared<http::ConnectionSet>(kMaxConnections);  // both listeners together
  options.on_head = [console](const Request& head) { return console->check_head(head); };
  for (auto& acceptor : acceptors) {
    asio::co_spawn(ioc, http::accept_loop(acceptor, {}, handler, options), [](std::exception_ptr, std::string reason) {
      std::cerr << "Error: the console stopped accepting connections: " << reason << std::endl;
      std::_Exit(1);
    });
  }

  // The token opens the console with the operator's rights: it is shown on a terminal, where only
  // the operator reads it, but never written to a pipe, a file or the journal, which others may
  // read; there the line says where the token is.
  const std::string site = "http://127.0.0.1:" + std::to_string(console->port) + "/";
  if (::isatty(STDOUT_FILENO) == 1) {
    std::cout << "Console: " << site << "#token=" << console->token << "\n";
  } else {
    std::cout << "Console: " << site << " (open " << site << "#token= followed by the token in the token file)\n";
  }
  std::cout << "Token file: " << lossy_utf8(token_file.string()) << "\n"
            << "Service socket: " << lossy_utf8(console->socket_path.string()) << std::endl;
  ioc.run();
  return 0;
}

}  // namespace roomwell::console
