// Placeholder so dependants link before the client lands; replaced by the real implementation.
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {
namespace asio = boost::asio;
// Defines the client interface with fixed answers and no network traffic. Both classes here are
// empty, so starting a driver only allocates an object. Looking up a profile, building a client
// from its URL and forming the bearer header do work; the homeserver operations end at once with
// the same Connection error, except collect_rooms, which gives an empty list.
class CurlDriver {};
class HttpClient {};
std::shared_ptr<CurlDriver> start_curl_driver() { return std::make_shared<CurlDriver>(); }
MatrixClient make_client(const std::shared_ptr<CurlDriver>&, const std::string& url) { return {url, {}, {}}; }
ClientCache::ClientCache(std::shared_ptr<CurlDriver> d) : driver_(std::move(d)) {}
// Builds a new client on each call and stores none. The table is taken by reference and read only
// once the coroutine runs, so it must live until then; an unknown name gives profile_not_found.
asio::awaitable<SResult<MatrixClient>> ClientCache::get_client(const profile::ProfileTable& p, std::string name) {
  auto it = p.find(name);
  if (it == p.end()) co_return ServiceError::profile_not_found(name);
  co_return make_client(driver_, it->second.server_url);
}
SResult<std::string> auth_header(const MatrixClient& c) {
  if (!c.access_token) return ServiceError::other("No access token set");
  return "Bearer " + *c.access_token;
}
static ServiceError nyi() { return ServiceError::connection("not implemented"); }
asio::awaitable<SResult<void>> login(MatrixClient&, std::string, std::string) { co_return nyi(); }
asio::awaitable<SResult<std::vector<RoomInfo>>> get_public_rooms(MatrixClient) { co_return nyi(); }
asio::awaitable<SResult<std::vector<std::string>>> get_joined_rooms(MatrixClient) { co_return nyi(); }
asio::awaitable<SResult<std::vector<nlohmann::json>>> get_room_state(MatrixClient, std::string) { co_return nyi(); }
asio::awaitable<SResult<std::vector<std::string>>> get_room_members(MatrixClient, std::string) { co_return nyi(); }
// The return type has no room for an error, so an empty list stands in for one.
asio::awaitable<std::vector<RoomInfo>> collect_rooms(MatrixClient) { co_return std::vector<RoomInfo>{}; }
asio::awaitable<SResult<std::vector<MessageInfo>>> get_room_messages(MatrixClient, std::string, std::uint64_t) { co_return nyi(); }
asio::awaitable<SResult<std::string>> send_text_message(MatrixClient, std::string, std::string) { co_return nyi(); }
asio::awaitable<SResult<std::vector<UserInfo>>> search_users(MatrixClient, std::string) { co_return nyi(); }
asio::awaitable<SResult<std::string>> register_user(MatrixClient, std::string, std::string, std::string) { co_return nyi(); }
asio::awaitable<SResult<std::string>> get_server_version(MatrixClient) { co_return nyi(); }
asio::awaitable<SResult<std::string>> get_server_name(MatrixClient) { co_return nyi(); }
// Copies the text as it is, with no percent-encoding.
std::string encode_path_segment(std::string_view s) { return std::string(s); }
std::string next_transaction_id() { return "tavro_0"; }
}  // namespace roomwell::matrix
