#include "roomwell/server/startup_check.hpp"

#include <exception>
#include <utility>

#include "roomwell/common/text.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::server {

namespace {

namespace asio = boost::asio;
using logging::targets::kServer;

}  // namespace

std::string profile_summary(const std::vector<std::string>& names) {
  std::string line = "Loaded " + std::to_string(names.size()) + " profile(s): [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    // Quoted and escaped, so a file name with a line break or a quote cannot forge the line.
    line += debug_quoted(names[i]);
  }
  line += ']';
  return line;
}

asio::awaitable<void> check_first_profile(std::shared_ptr<rpc::ServiceState> state) {
  const std::vector<std::string> names = rpc::profile_names(*state);
  logging::info(kServer, profile_summary(names));
  if (names.empty()) co_return;
  // Only the first profile is contacted, so start-up time does not grow with the profile count.
  const std::string name = names.front();
  try {
    auto client = co_await state->clients.get_client(state->profiles, name);
    if (!client.ok()) {
      logging::warn(kServer, "Profile '" + name + "' client error: " + client.error().display());
      co_return;
    }
    auto version = co_await matrix::get_server_version(std::move(client.value()));
    if (!version.ok()) {
      logging::warn(kServer, "Profile '" + name + "' server not reachable: " + version.error().display());
      co_return;
    }
    logging::info(kServer, "Profile '" + name + "' server reachable, version: " + version.value());
  } catch (const std::exception& e) {
    // The client operations return their faults as values; this is only a last guard.
    logging::warn(kServer, "Profile '" + name + "' server not reachable: " + e.what());
  }
}

}  // namespace roomwell::server
