#include "roomwell/server/run_service.hpp"

#include <csignal>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "roomwell/audit/trail.hpp"
#include "roomwell/common/blocking.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/private_files.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/http/server.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/profile/paths.hpp"
#include "roomwell/profile/profiles.hpp"
#include "roomwell/rpc/service_state.hpp"
#include "roomwell/server/openrpc_document.hpp"
#include "roomwell/server/router.hpp"
#include "roomwell/server/startup_check.hpp"
#include "socket_files.hpp"

namespace roomwell::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// After the forced close, connections end within a turn of their threads; this only bounds it.
constexpr auto kForcedCloseLimit = std::chrono::seconds(1);

// Waits until `*done` is set or a stop is requested. Whoever sets `*done` wakes stop.wake().
asio::awaitable<void> wait_for_event(std::shared_ptr<StopRequest> stop, std::shared_ptr<bool> done) {
  while (!stop->requested() && !*done) {
    auto [ec] = co_await stop->wake().async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a cancel is the wake-up
  }
}

asio::awaitable<void> run_check(std::shared_ptr<rpc::ServiceState> state, std::shared_ptr<StopRequest> stop,
                                std::shared_ptr<bool> done) {
  co_await check_first_profile(state);
  *done = true;
  stop->wake().cancel();
}

asio::awaitable<void> run_accept(http::UnixAcceptor& acceptor, std::vector<asio::io_context*> io,
                                 std::shared_ptr<const http::Handler> router, http::ServerOptions options,
                                 std::shared_ptr<StopRequest> stop, std::shared_ptr<bool> ended,
                                 std::shared_ptr<std::string> failure) {
  std::string reason = co_await http::accept_loop(acceptor, std::move(io), std::move(router), std::move(options));
  *failure = std::move(reason);
  *ended = true;
  stop->wake().cancel();
}

// Polls until the listener's connections are gone or `deadline` passes; true when they are gone.
asio::awaitable<bool> connections_gone(const http::ConnectionSet& connections, Clock::time_point deadline) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (connections.size() > 0 && Clock::now() < deadline) {
    pause.expires_after(kPollInterval);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return connections.size() == 0;
}

asio::awaitable<void> poll_until_set(std::shared_ptr<bool> flag) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!*flag) {
    pause.expires_after(std::chrono::milliseconds(1));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// SIGHUP reloads the profile table, as reload_profiles does; one reload at a time, on the pool.
asio::awaitable<void> reload_on_hangup(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<rpc::ServiceState> state,
                                       asio::any_io_executor blocking) {
  try {
    for (;;) {
      auto [error, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      (void)number;
      auto work = [state] { (void)rpc::reload_profiles(*state); };
      auto done = co_await run_blocking(blocking, work);
      if (!done.ok()) logging::warn(logging::targets::kProfile, "Reloading the profiles failed: " + done.error().text);
    }
  } catch (const std::exception& e) {
    logging::warn(logging::targets::kProfile, std::string("SIGHUP no longer reloads the profiles: ") + e.what());
  }
}

void log_shutting_down() { logging::info(logging::targets::kServer, "Shutting down"); }

}  // namespace

asio::awaitable<std::optional<std::string>> run_service(std::filesystem::path socket_path,
                                                        std::filesystem::path socket_dir, ServiceRuntime runtime) {
  try {
    std::shared_ptr<StopRequest> stop = runtime.stop ? runtime.stop : std::make_shared<StopRequest>(*runtime.main);
    // From here on a SIGHUP waits for the reload loop instead of ending the process.
    auto hangups = std::make_shared<asio::signal_set>(*runtime.main, SIGHUP);
    if (auto concurrency = matrix::homeserver_concurrency_from_env(); concurrency.refused) {
      logging::warn(logging::targets::kServer, "Ignoring TAVRO_HOMESERVER_CONCURRENCY='" +
                                                   lossy_utf8(*concurrency.refused) +
                                                   "' (expected an integer from 1 to " +
                                                   std::to_string(matrix::kMaxHomeserverConcurrency) + "): using " +
                                                   std::to_string(matrix::kDefaultHomeserverConcurrency));
    }
    auto load = [] { return profile::load_profiles(); };
    auto profiles = co_await run_blocking(runtime.blocking, load);
    if (!profiles.ok()) co_return std::move(profiles).error().text;
    // The curl thread starts here, before any connection (and so any I/O thread) can issue a request.
    auto state = std::make_shared<rpc::ServiceState>(std::move(profiles).value(), matrix::start_curl_driver(),
                                                     runtime.blocking);
    // The directory may come from the user database; nothing is created before the first record.
    auto find_trail_dir = [] { return audit::audit_dir(); };
    auto trail_dir = co_await run_blocking(runtime.blocking, find_trail_dir);
    state->audit = std::make_shared<audit::Trail>(
        trail_dir.ok() ? std::move(trail_dir).value()
                       : Result<std::filesystem::path, std::string>(std::move(trail_dir).error().text));

    auto reloads = reload_on_hangup(hangups, state, runtime.blocking);
    asio::co_spawn(*runtime.main, std::move(reloads), asio::detached);

    // Ends before the socket is prepared: no client can connect while the first profile is checked.
    // A stop meanwhile does not wait for it; the login it may be running is still logged out.
    auto checked = std::make_shared<bool>(false);
    if (!stop->requested()) {
      auto check = run_check(state, stop, checked);
      asio::co_spawn(*runtime.main, std::move(check), asio::detached);
      co_await wait_for_event(stop, checked);
    }
    if (stop->requested()) {
      log_shutting_down();
      co_await state->clients.log_out_all(kLogoutLimit);
      co_return std::nullopt;
    }

    // The directories, then the socket path: one trip to the pool. A socket that accepts
    // connections belongs to another instance and stays as it is.
    auto prepare = [&socket_dir, &socket_path] {
      const int error = create_private_directories(socket_dir);
      const SocketPathState path_state = error == 0 ? clear_socket_path(socket_path) : SocketPathState::Free;
      return std::make_pair(error, path_state);
    };
    const auto prepared = co_await run_blocking(runtime.blocking, prepare);
    std::optional<std::string> failure;
    if (!prepared.ok()) {
      failure = prepared.error().text;
    } else if (prepared.value().first != 0) {
      failure = os_error_text(prepared.value().first);
    } else if (prepared.value().second == SocketPathState::Occupied) {
      failure = "another instance is listening on " + lossy_utf8(socket_path.string());
    }
    // The start-up check may have logged in: no token outlives a start that fails either.
    if (failure) {
      co_await state->clients.log_out_all(kLogoutLimit);
      co_return failure;
    }

    auto router = make_router(state, std::string(openrpc_document()));

    auto acceptor = http::listen_unix(*runtime.main, socket_path);
    if (!acceptor.ok()) {
      co_await state->clients.log_out_all(kLogoutLimit);
      co_return std::move(acceptor).error();
    }
    const std::optional<FileIdentity> bound = identify(socket_path);
    // Logged only once the socket listens, so a client waiting for this line can connect at once.
    logging::info(logging::targets::kServer, "Server listening on " + lossy_utf8(socket_path.string()));

    auto connections = std::make_shared<http::ConnectionSet>();
    http::ServerOptions options;
    options.connections = connections;
    auto accept_ended = std::make_shared<bool>(false);
    auto accept_failure = std::make_shared<std::string>();
    auto accepting = run_accept(acceptor.value(), runtime.io, router, options, stop, accept_ended, accept_failure);
    asio::co_spawn(*runtime.main, std::move(accepting), asio::detached);
    co_await wait_for_event(stop, accept_ended);
    if (*accept_ended && !stop->requested()) {
      co_await state->clients.log_out_all(kLogoutLimit);
      co_return *accept_failure;
    }

    log_shutting_down();
    boost::system::error_code ignored;
    acceptor.value().close(ignored);
    // The accept loop ends at once on the closed acceptor; it must not outlive it.
    co_await poll_until_set(accept_ended);
    connections->stop(false);
    const bool drained = co_await connections_gone(*connections, Clock::now() + kDrainLimit);
    if (!drained) {
      logging::warn(logging::targets::kServer, "Closing " + std::to_string(connections->size()) +
                                                   " connection(s) whose calls did not end within " +
                                                   std::to_string(kDrainLimit.count()) + " s");
      connections->stop(true);
      const bool closed = co_await connections_gone(*connections, Clock::now() + kForcedCloseLimit);
      (void)closed;
    }
    co_await state->clients.log_out_all(kLogoutLimit);
    if (bound) {
      auto remove = [&socket_path, &bound] { remove_own_socket(socket_path, *bound); };
      auto removed = co_await run_blocking(runtime.blocking, remove);
      (void)removed;
    }
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace roomwell::server
