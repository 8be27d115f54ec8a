#include "roomwell/server/run_service.hpp"

#include <csignal>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "roomwell/audit/trail.hpp"
#include "roomwell/common/blocking.hpp"
#include "roomwell/common/os_error.hpp"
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

namespace {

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

}  // namespace

asio::awaitable<std::string> run_service(std::filesystem::path socket_path, std::filesystem::path socket_dir,
                                         ServiceRuntime runtime) {
  try {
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
    co_await check_first_profile(state);

    // The directories, then a socket file left by an earlier run: one trip to the pool.
    auto prepare = [&socket_dir, &socket_path] {
      const int error = create_private_directories(socket_dir);
      if (error == 0) remove_stale_socket(socket_path);
      return error;
    };
    const auto prepared = co_await run_blocking(runtime.blocking, prepare);
    if (!prepared.ok()) co_return prepared.error().text;
    if (prepared.value() != 0) co_return os_error_text(prepared.value());

    auto router = make_router(state, std::string(openrpc_document()));

    auto acceptor = http::listen_unix(*runtime.main, socket_path);
    if (!acceptor.ok()) co_return std::move(acceptor).error();
    // Logged only once the socket listens, so a client waiting for this line can connect at once.
    logging::info(logging::targets::kServer, "Server listening on " + lossy_utf8(socket_path.string()));

    auto failure = co_await http::accept_loop(acceptor.value(), runtime.io, router, http::ServerOptions{});
    co_return failure;
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace roomwell::server
