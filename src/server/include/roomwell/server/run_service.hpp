#pragma once
// The service's start-up and serving: run_service and the process entry around it.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace roomwell::server {

// What run_service needs of the runtime. All referenced objects outlive run_service.
struct ServiceRuntime {
  boost::asio::io_context* main = nullptr;         // runs run_service; owns the listening socket
  std::vector<boost::asio::io_context*> io;        // one per I/O thread; connections are dealt round-robin
  boost::asio::any_io_executor blocking;           // pool for blocking file work
};

// Loads the profiles, builds the service state, checks the first profile, prepares the socket
// directory (directories it creates get mode 0700), removes whatever is at `socket_path`, binds
// and listens there, logs "Server listening on " + path and accepts connections for ever.
// Returns only on failure, with the text for "Error: " + text. Must run on `runtime.main`;
// never throws.
boost::asio::awaitable<std::string> run_service(std::filesystem::path socket_path, std::filesystem::path socket_dir,
                                                ServiceRuntime runtime);

// The process entry: prepares the standard streams, signals and descriptor limit, builds the
// runtime, sets up logging, resolves the socket path and runs run_service. Returns the exit
// status (1 on every failure; it does not return while the service runs).
int run_process();

}  // namespace roomwell::server
