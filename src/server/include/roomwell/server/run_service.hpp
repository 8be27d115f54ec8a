#pragma once
// The service's start-up and serving: run_service and the process entry around it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace roomwell::server {

// The request to stop, from a signal to run_service. Main thread only.
class StopRequest {
 public:
  explicit StopRequest(boost::asio::io_context& main) : wake_(main, boost::asio::steady_timer::time_point::max()) {}

  void request() {
    requested_ = true;
    wake_.cancel();
  }
  bool requested() const { return requested_; }
  // Whoever waits for the stop or another event of run_service waits on this timer; cancel() wakes it.
  boost::asio::steady_timer& wake() { return wake_; }

 private:
  boost::asio::steady_timer wake_;
  bool requested_ = false;
};

// What run_service needs of the runtime. All referenced objects outlive run_service.
struct ServiceRuntime {
  boost::asio::io_context* main = nullptr;         // runs run_service; owns the listening socket
  std::vector<boost::asio::io_context*> io;        // one per I/O thread; connections are dealt round-robin
  boost::asio::any_io_executor blocking;           // pool for blocking file work
  std::shared_ptr<StopRequest> stop;               // set by SIGTERM and SIGINT; may be null
};

// How long the way out waits for calls in flight, and for the homeserver logouts.
inline constexpr std::chrono::seconds kDrainLimit{10};
inline constexpr std::chrono::seconds kLogoutLimit{3};

// Loads the profiles, builds the service state, checks the first profile, prepares the socket
// directory (directories it creates get mode 0700), clears the socket path (refusing when another
// instance listens there), binds and listens, logs "Server listening on " + path and accepts
// connections until `runtime.stop` is requested. Then it logs "Shutting down", stops accepting,
// lets calls in flight finish for up to kDrainLimit (then closes their connections), logs the
// homeserver sessions out (kLogoutLimit in all) and removes the socket file if it is still its
// own. A stop requested during start-up takes the same way out from where start-up is.
// Returns nothing after a stop, else the failure text for "Error: " + text. Must run on
// `runtime.main`; never throws.
boost::asio::awaitable<std::optional<std::string>> run_service(std::filesystem::path socket_path,
                                                               std::filesystem::path socket_dir,
                                                               ServiceRuntime runtime);

// The process entry: prepares the standard streams, signals and descriptor limit, builds the
// runtime, sets up logging, resolves the socket path and runs run_service. Returns the exit
// status: 0 after a stop by SIGTERM or SIGINT, 1 on every failure; a second signal during the
// way out ends the process at once with status 1.
int run_process();

}  // namespace roomwell::server
