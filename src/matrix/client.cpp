// MatrixClient construction, the client cache with its login on first use, and the helpers every
// operation shares (Authorization value, path segments, transaction ids).

#include "roomwell/matrix/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "request.hpp"
#include "session.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

MatrixClient make_client(const std::shared_ptr<CurlDriver>& driver, const std::string& server_url) {
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  MatrixClient client;
  client.base_url = std::move(base);
  client.http = std::make_shared<HttpClient>(
      driver, HttpClientOptions{total_timeout_ms_from_env(), {}, homeserver_concurrency_from_env().bound});
  return client;
}

ClientCache::ClientCache(std::shared_ptr<CurlDriver> driver, std::chrono::steady_clock::duration login_retry_interval,
                         LoginClock clock)
    : driver_(std::move(driver)), login_retry_interval_(login_retry_interval), clock_(std::move(clock)) {}

asio::awaitable<SResult<MatrixClient>> ClientCache::get_client(const profile::ProfileView& profiles,
                                                               std::string name) {
  auto profile = profiles.find(name);
  if (profile == profiles.end()) co_return ServiceError::profile_not_found(name);
  const profile::ProfileConfig& config = profile->second;
  const std::uint64_t generation = profiles.generation();

  // The lock guards the map only; it is never held across a suspension.
  std::optional<MatrixClient> cached;
  {
    std::shared_lock lock(mutex_);
    auto it = clients_.find(name);
    if (it != clients_.end() && it->second.config == config) cached = it->second.client;
  }
  if (!cached) {
    MatrixClient built = make_client(driver_, config.server_url);
    // Error texts of the client's answers never show the profile's secrets. Set while nobody else
    // holds the client.
    built.http->set_secrets({config.password, config.registration_token.value_or(std::string())});
    built.session = std::make_shared<Session>(built, Session::Credentials{name, config.username, config.password},
                                              login_retry_interval_, clock_);
    std::unique_lock lock(mutex_);
    auto it = clients_.find(name);
    if (it != clients_.end() && it->second.config == config) {
      // Another first use won, so that one session (and one login) serves the profile.
      cached = it->second.client;
    } else if (generation >= newest_generation_ && (it == clients_.end() || it->second.generation <= generation)) {
      clients_.insert_or_assign(name, Entry{built, config, generation});
      cached = std::move(built);
    } else {
      // A call on a table that a reload has replaced: its client serves that call alone, so
      // the cache never goes back to a configuration that is gone.
      cached = std::move(built);
    }
  }
  MatrixClient client = std::move(*cached);
  std::optional<std::string> token = co_await client.session->acquire();
  client.access_token = std::move(token);
  co_return client;
}

asio::awaitable<SResult<MatrixClient>> ClientCache::get_client(const profile::ProfileTable& profiles,
                                                               std::string name) {
  const profile::ProfileView view(profiles);
  auto client = co_await get_client(view, std::move(name));
  co_return client;
}

void ClientCache::retire(const std::vector<std::string>& names, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  newest_generation_ = std::max(newest_generation_, generation);
  for (const auto& name : names) clients_.erase(name);
}

std::string_view session_state_name(SessionReport::State state) {
  switch (state) {
    case SessionReport::State::Active:
      return "active";
    case SessionReport::State::Failed:
      return "failed";
    case SessionReport::State::Pending:
      return "pending";
    case SessionReport::State::None:
      break;
  }
  return "none";
}

SessionReport ClientCache::session_report(const profile::ProfileTable& profiles, const std::string& name) const {
  {
    std::shared_lock lock(mutex_);
    auto it = clients_.find(name);
    auto profile = profiles.find(name);
    // A client built from a configuration that a reload has replaced says nothing of this one.
    if (it != clients_.end() && it->second.client.session && profile != profiles.end() &&
        it->second.config == profile->second) {
      return it->second.client.session->report();
    }
  }
  SessionReport report;
  report.since = created_;
  auto profile = profiles.find(name);
  const bool credentials = profile != profiles.end() && !profile->second.username.empty() &&
                           !profile->second.password.empty();
  report.state = credentials ? SessionReport::State::Pending : SessionReport::State::None;
  return report;
}

SessionReport ClientCache::session_report(const profile::ProfileView& profiles, const std::string& name) const {
  return session_report(profiles.table(), name);
}

asio::awaitable<SResult<std::string>> auth_header(const MatrixClient& client) {
  std::optional<std::string> token = client.access_token;
  if (std::shared_ptr<Session> session = client.session) {
    std::optional<std::string> current = co_await session->acquire();
    token = std::move(current);
  }
  if (!token) co_return ServiceError::other("No access token set");
  co_return "Bearer " + *token;
}

asio::awaitable<SResult<void>> login(MatrixClient& client, std::string user, std::string password) {
  json identifier = json::object();
  identifier["type"] = "m.id.user";
  identifier["user"] = std::move(user);
  json body = json::object();
  body["type"] = "m.login.password";
  body["identifier"] = std::move(identifier);
  body["password"] = password;

  // The answer's error text must not quote the password.
  Call request = Call::post("/_matrix/client/v3/login", std::move(body)).checked("Login failed").hiding({password});
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();
  const std::string* token = string_member(reply->body, "access_token");
  if (token == nullptr) co_return ServiceError::matrix_api("No access_token");
  client.access_token = *token;
  co_return SResult<void>{};
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string next_transaction_id() {
  // Two sends in the same millisecond must not share an id: the homeserver would take the
  // second for a repeat of the first and drop its text.
  static std::atomic<std::uint64_t> last{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return "tavro_" + std::to_string(next);
}

}  // namespace roomwell::matrix
