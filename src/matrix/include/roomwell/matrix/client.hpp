#pragma once
// Homeserver client: one MatrixClient per profile, built and logged in on first use and kept in
// the ClientCache for the life of the process. A login that failed is tried again on a later
// call, at most once per kLoginRetryInterval; a token the homeserver no longer knows is replaced
// by a new login and the refused request repeated once. Every operation is a coroutine that awaits its
// HTTP exchange without blocking the calling I/O thread (libcurl runs on a thread of its own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/profile/profiles.hpp"

namespace roomwell::matrix {

class CurlDriver;  // libcurl multi handle on its own thread (private)
class HttpClient;  // one connection pool, shared by the copies of a MatrixClient (private)
class Session;     // a cached profile's token and its login, shared by the copies (private)

// Starts the libcurl thread (and initialises libcurl once per process). Call before I/O threads
// issue requests; lives until the last holder lets go (in the service: the process). Every
// client built on it holds a reference.
std::shared_ptr<CurlDriver> start_curl_driver();

struct MatrixClient {
  std::string base_url;                     // server_url without trailing '/'
  std::optional<std::string> access_token;  // set by a successful login
  std::shared_ptr<HttpClient> http;         // shared by all copies
  // Set on the clients of the ClientCache: requests then use the profile's current token and
  // log in again when the homeserver calls it unknown. Empty: `access_token` is used as it is.
  std::shared_ptr<Session> session;
};

// How long after a failed login the next one may start, whatever the call rate: a wrong
// password must not hammer the homeserver.
inline constexpr std::chrono::seconds kLoginRetryInterval{30};
using LoginClock = std::function<std::chrono::steady_clock::time_point()>;

struct RoomInfo {
  std::string room_id;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::uint64_t members = 0;
  bool is_public = false;
  // Set by the admin listing only: whether the room is blocked, or null when that could not be
  // read. Other listings leave it unset and the member is absent.
  std::optional<std::optional<bool>> blocked;
};

struct MessageInfo {
  std::string event_id;
  std::string sender;
  std::string body;
  std::int64_t timestamp = 0;
  std::string room_id;
};

struct UserInfo {
  std::string user_id;
  std::optional<std::string> displayname;
  bool is_admin = false;
  bool deactivated = false;
};

// How many exchanges one call keeps in flight together at most (the per-room requests of a room
// list): TAVRO_HOMESERVER_CONCURRENCY, 1 to 64; 1 sends them strictly one after another.
inline constexpr std::size_t kDefaultHomeserverConcurrency = 8;
inline constexpr std::size_t kMaxHomeserverConcurrency = 64;

struct ConcurrencySetting {
  std::size_t bound = kDefaultHomeserverConcurrency;
  std::optional<std::string> refused;  // the variable's value when it is set but not 1 to 64
};

// TAVRO_HOMESERVER_CONCURRENCY when it holds a decimal integer from 1 to 64, else 8; `refused`
// tells the caller (the start-up code warns once) that a value was set and not taken.
ConcurrencySetting homeserver_concurrency_from_env();

// The bound of `client`'s calls, fixed when its connection pool was made.
std::size_t concurrency_bound(const MatrixClient& client);

// Builds an unauthenticated client for `server_url` with a new connection pool. Its exchanges
// take at most 10 s to connect and 30 s in all, or TAVRO_HTTP_TIMEOUT_SECS seconds (read here)
// when that holds a positive integer; only http and https are fetched, redirects included, and
// never a redirect from https to http. Its calls keep up to homeserver_concurrency_from_env()
// exchanges in flight; over https, HTTP/2 is used and multiplexed where the homeserver offers it.
MatrixClient make_client(const std::shared_ptr<CurlDriver>& driver, const std::string& server_url);

// What a profile's login has come to, for the callers that must say why a call had no token.
struct SessionReport {
  enum class State {
    Active,   // a login succeeded and its token is in use
    Failed,   // the last login failed (`error` says why); another is tried after the retry interval
    None,     // the profile has no user name and password: it never logs in
    Pending,  // it has credentials and no login has ended yet (none tried: logged in on first use)
  };
  State state = State::None;
  std::optional<std::string> error;  // the display text of the last failed login, while Failed
  std::chrono::system_clock::time_point since;  // when the profile entered this state
};

// "active", "failed", "none" or "pending".
std::string_view session_state_name(SessionReport::State state);

// The client cache of the service state. Thread-safe; its lock guards the map lookup and the
// insertion only and is never held across a suspension. One login runs at a time per profile;
// calls that need its outcome wait for it without blocking their thread. A cached client serves
// only calls whose profile table holds the very configuration it was built from: after a reload
// that changed a profile, its calls get a new client while those still running keep the old one.
class ClientCache {
 public:
  // `login_retry_interval` and `clock` (steady_clock::now when empty) exist for the tests.
  explicit ClientCache(std::shared_ptr<CurlDriver> driver,
                       std::chrono::steady_clock::duration login_retry_interval = kLoginRetryInterval,
                       LoginClock clock = {});

  // A copy of the cached client for `name`, or a new one built and cached. When the profile has
  // both a user name and a password and no token, it logs in first (or waits for the login that
  // runs), unless a login failed within the retry interval; a failed login is logged, not
  // returned. ProfileNotFound for a name that is not in `profiles`. `profiles` is read before
  // the first suspension only.
  boost::asio::awaitable<SResult<MatrixClient>> get_client(const profile::ProfileView& profiles, std::string name);
  // The same for a table outside the service's versions (generation 0).
  boost::asio::awaitable<SResult<MatrixClient>> get_client(const profile::ProfileTable& profiles,
                                                           std::string name);

  // After a reload to `generation`: the clients of `names` (changed or removed profiles) are
  // dropped, and no call that still works on an older table caches a client any more. Calls in
  // flight keep the copies they hold.
  void retire(const std::vector<std::string>& names, std::uint64_t generation);

  // The login state of `name` (a profile of `profiles`); sends nothing. A profile not used yet
  // (or not since its configuration changed) is None or Pending since the cache was made.
  SessionReport session_report(const profile::ProfileTable& profiles, const std::string& name) const;
  SessionReport session_report(const profile::ProfileView& profiles, const std::string& name) const;

 private:
  struct Entry {
    MatrixClient client;
    profile::ProfileConfig config;  // what the client was built from
    std::uint64_t generation = 0;   // of the table that config came from
  };

  std::shared_ptr<CurlDriver> driver_;
  std::chrono::system_clock::time_point created_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::duration login_retry_interval_;
  LoginClock clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> clients_;
  std::uint64_t newest_generation_ = 0;
};

// "Bearer " + the token, or Other("No access token set"). A cached client takes its session's
// token, waiting for a login that is replacing a refused one, so a request started meanwhile
// is not sent without one. `client` is read before the first suspension only.
boost::asio::awaitable<SResult<std::string>> auth_header(const MatrixClient& client);

// Password login; stores the token in `client` on success. The cache logs in through the
// client's session; this is the single request.
boost::asio::awaitable<SResult<void>> login(MatrixClient& client, std::string user, std::string password);

// Room and message operations. The directory read carries the token whenever the client has one.
boost::asio::awaitable<SResult<std::vector<RoomInfo>>> get_public_rooms(MatrixClient client);
boost::asio::awaitable<SResult<std::vector<std::string>>> get_joined_rooms(MatrixClient client);
boost::asio::awaitable<SResult<std::vector<nlohmann::json>>> get_room_state(MatrixClient client, std::string room_id);
boost::asio::awaitable<SResult<std::vector<std::string>>> get_room_members(MatrixClient client, std::string room_id);
// Never fails: every failure degrades the list. The state and member requests of the joined rooms
// run with up to concurrency_bound(client) exchanges in flight (a room's member request after its
// state request); the result is the same as sent one after another.
boost::asio::awaitable<std::vector<RoomInfo>> collect_rooms(MatrixClient client);
boost::asio::awaitable<SResult<std::vector<MessageInfo>>> get_room_messages(MatrixClient client, std::string room_id,
                                                                            std::uint64_t limit);
// Returns the new event id.
boost::asio::awaitable<SResult<std::string>> send_text_message(MatrixClient client, std::string room_id,
                                                               std::string text);

// User operations.
boost::asio::awaitable<SResult<std::vector<UserInfo>>> search_users(MatrixClient client, std::string term);
// Returns the new user's id. Sends the registration-token stage, or the dummy stage when the
// homeserver offers open registration, and the dummy stage after an accepted token when the
// advertised flow asks for it.
boost::asio::awaitable<SResult<std::string>> register_user(MatrixClient client, std::string username,
                                                           std::string password, std::string token);

// Server probe: the `server.version` / `server.name` of the federation version answer, or
// "unknown". Fails only with Connection.
boost::asio::awaitable<SResult<std::string>> get_server_version(MatrixClient client);
boost::asio::awaitable<SResult<std::string>> get_server_name(MatrixClient client);

// Percent-encodes one path segment: all bytes but ASCII letters, digits and "-._~" as %XX
// (upper-case hex). The client sends paths as they are (libcurl folds no "." or ".." segment).
std::string encode_path_segment(std::string_view segment);

// "tavro_" + a decimal that is at least the current UTC time in ms and strictly greater than
// any id this process returned before. Thread-safe.
std::string next_transaction_id();

}  // namespace roomwell::matrix
