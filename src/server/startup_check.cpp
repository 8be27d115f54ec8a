#include "roomwell/server/startup_check.hpp"

#include <exception>
#include <utility>

#include "roomwell/common/text.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/matrix/admin.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::server {

namespace {

namespace asio = boost::asio;
using logging::targets::kServer;

// Says up front whether the admin-mode methods of the profile can work: they need a server
// administrator. Any failure to find out counts as "not".
asio::awaitable<void> check_admin_rights(matrix::MatrixClient client, const std::string& name) {
  bool is_admin = false;
  auto own = co_await matrix::own_user_id(client);
  if (own.ok()) {
    auto rights = co_await matrix::admin_is_server_admin(std::move(client), std::move(own.value()));
    is_admin = rights.ok() && rights.value();
  }
  if (is_admin) {
    logging::info(kServer, "Profile '" + name + "' account is a server administrator");
  } else {
    logging::warn(kServer, "Profile '" + name + "' account is not a server administrator: admin methods will fail");
  }
}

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
    auto version = co_await matrix::get_server_version(client.value());
    if (version.ok()) {
      logging::info(kServer, "Profile '" + name + "' server reachable, version: " + version.value());
    } else {
      logging::warn(kServer, "Profile '" + name + "' server not reachable: " + version.error().display());
    }
    if (state->profiles.at(name).admin_api != profile::AdminApi::None) {
      co_await check_admin_rights(std::move(client.value()), name);
    }
  } catch (const std::exception& e) {
    // The client operations return their faults as values; this is only a last guard.
    logging::warn(kServer, "Profile '" + name + "' server not reachable: " + e.what());
  }
}

}  // namespace roomwell::server
