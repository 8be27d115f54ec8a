#include "roomwell/server/startup_check.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "roomwell/logging/log.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::server {

namespace {

namespace asio = boost::asio;
using logging::targets::kServer;

// A profile name in double quotes, escaped so that a file name with a line break or a quote
// cannot break or forge the summary line.
std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        char buf[16];
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the C1 controls.
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(name[i + 1]));
          out += buf;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string profile_summary(const std::vector<std::string>& names) {
  std::string line = "Loaded " + std::to_string(names.size()) + " profile(s): [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    line += quoted_name(names[i]);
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
