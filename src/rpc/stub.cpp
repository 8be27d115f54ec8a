// Placeholder until the JSON-RPC layer lands.
#include "roomwell/rpc/handler.hpp"
#include <algorithm>
namespace roomwell::rpc {
boost::asio::awaitable<nlohmann::json> handle_rpc(std::shared_ptr<ServiceState>, HeaderList, std::string) {
  co_return nlohmann::json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32601}, {"message", "Method not found: "}}}};
}
std::vector<std::string> profile_names(const ServiceState& s) {
  std::vector<std::string> n;
  for (auto& [k, v] : s.profiles) n.push_back(k);
  std::sort(n.begin(), n.end());
  return n;
}
// The second argument has no influence: the first name in byte order wins, so profiles `work` and
// `home` give `home`, and with no profiles the answer is `local`.
std::string resolve_profile_name(const ServiceState& s, const nlohmann::json&) {
  auto n = profile_names(s);
  return n.empty() ? "local" : n.front();
}
}
