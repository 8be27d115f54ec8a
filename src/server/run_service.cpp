#include "roomwell/server/run_service.hpp"

#include <exception>
#include <memory>
#include <utility>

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

asio::awaitable<std::string> run_service(std::filesystem::path socket_path, std::filesystem::path socket_dir,
                                         ServiceRuntime runtime) {
  try {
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
