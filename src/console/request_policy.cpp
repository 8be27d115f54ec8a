#include "request_policy.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "roomwell/common/utf8.hpp"

namespace roomwell::console {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// Scripts, styles and requests only from the console itself; nothing inline, no frames, no forms
// that post elsewhere.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::size_t kMaxTokenBody = 1024;

Response answer(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)},
               {"content-security-policy", kContentSecurityPolicy},
               {"x-content-type-options", "nosniff"},
               {"x-frame-options", "DENY"},
               {"referrer-policy", "no-referrer"},
               {"cross-origin-opener-policy", "same-origin"},
               {"cross-origin-resource-policy", "same-origin"},
               {"cache-control", "no-store"}};
  r.body = std::move(body);
  return r;
}

Response text(unsigned status, std::string body) {
  return answer(status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

Response json_error(unsigned status, const std::string& message) {
  return answer(status, "application/json", nlohmann::json{{"error", {{"message", message}}}}.dump());
}

Response asset_answer(const Asset& asset, unsigned status = 200) {
  return answer(status, std::string(asset.content_type), std::string(asset.bytes));
}

std::string_view path_of(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// The sign-in must come from the console's own page: a custom header (which no other site can
// add without a CORS grant, never given here) and no foreign origin.
bool from_console_page(const Request& request) {
  const auto custom = header(request, kCustomHeader);
  return custom && *custom == "1" && same_origin(request);
}

Response no_session() {
  return json_error(401, "No console session: open the link the console printed at start");
}

}  // namespace

Response Console::misdirected() const {
  return text(421, "Misdirected request: use http://127.0.0.1:" + std::to_string(port) + "/");
}

bool Console::has_session(const Request& request) const {
  const std::optional<std::string> id = cookie(request, kCookieName);
  return id && sessions.valid(*id);
}

// The session's key in the custom header: only the console's own page has it. The cookie
// alone proves nothing, since browsers send it to every port of the host.
bool Console::has_session_key(const Request& request) const {
  const std::optional<std::string> id = cookie(request, kCookieName);
  const auto key = header(request, kCustomHeader);
  return id && key && sessions.valid(*id, *key);
}

Response Console::open_session(const Request& request) {
  if (!from_console_page(request)) return json_error(403, "Forbidden: not sent by the console's page");
  if (request.body_status != http::BodyStatus::Complete || request.body.size() > kMaxTokenBody) {
    return json_error(413, "Token body too large");
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json* given = body.is_object() && body.contains("token") ? &body["token"] : nullptr;
  if (given == nullptr || !given->is_string() || !constant_time_equal(given->get<std::string>(), token)) {
    return json_error(403, "Wrong token: open the link the console printed at its latest start");
  }
  const std::optional<Sessions::Session> session = sessions.open();
  if (!session) return json_error(500, "No random bytes for a session");
  Response r = answer(200, "application/json", nlohmann::json{{"session_key", session->key}}.dump());
  r.headers.emplace_back("set-cookie",
                         std::string(kCookieName) + "=" + session->id + "; Path=/; HttpOnly; SameSite=Strict");
  return r;
}

asio::awaitable<Response> Console::rpc(Request request) {
  if (!has_session(request)) co_return no_session();
  if (!has_session_key(request) || !same_origin(request)) {
    nlohmann::json body = {{"error", {{"message", "Forbidden: not sent by the console's page (this tab holds no "
                                                  "key of the session: open the console's link again)"}}},
                           {"session_key_refused", true}};
    co_return answer(403, "application/json", body.dump());
  }
  if (request.body_status != http::BodyStatus::Complete) co_return json_error(413, "Request body too large");
  // X-Tavro-Client names the console and the session in the service's audit trail.
  const std::optional<std::string> id = cookie(request, kCookieName);
  const std::optional<std::string> session = id ? sessions.short_id(*id) : std::nullopt;
  std::string client = "tavro-roomwell-console/" ROOMWELL_VERSION " session=" + session.value_or("-");
  ForwardResult result = co_await forwarder->forward(std::move(request.body), std::move(client));
  if (result.timed_out) {
    co_return json_error(504, "The service gave no answer within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kForwardLimit).count()) +
                                  " seconds");
  }
  // The service is up; its answer is only too large to pass on.
  if (result.too_large) co_return json_error(502, result.error);
  if (!result.reached) {
    nlohmann::json body = {
        {"error", {{"message", "The service is not reachable at " + lossy_utf8(socket_path.string()) + ": " +
                                   result.error}}},
        {"service_down", true},
        {"socket_path", lossy_utf8(socket_path.string())}};
    co_return answer(502, "application/json", body.dump());
  }
  Response r = answer(result.status, result.content_type.empty() ? "application/json" : result.content_type, "");
  r.body = std::move(result.body);
  co_return r;
}

// What the head alone decides, before any body is read: a foreign Host, and a call without a
// session. Everything else gets at most kBodyBeforeSession of body until a session exists.
http::HeadVerdict Console::check_head(const Request& head) const {
  http::HeadVerdict verdict;
  if (!host_allowed(head, port)) {
    verdict.answer = misdirected();
    return verdict;
  }
  const bool session = has_session(head);
  if (path_of(head.target) == "/rpc" && head.method == "POST" && !session) {
    verdict.answer = no_session();
    return verdict;
  }
  verdict.max_body = session ? kBodyInSession : kBodyBeforeSession;
  return verdict;
}

asio::awaitable<Response> Console::handle(Request request) {
  // Only the loopback names: a foreign name pointed at 127.0.0.1 (DNS rebinding) is refused.
  if (!host_allowed(request, port)) co_return misdirected();
  const std::string_view path = path_of(request.target);
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (path == "/rpc") {
    if (request.method != "POST") co_return text(405, "Method not allowed");
    Response r = co_await rpc(std::move(request));
    co_return r;
  }
  if (path == "/session") {
    if (request.method != "POST") co_return text(405, "Method not allowed");
    co_return open_session(request);
  }
  if (path == "/" || path == "/index.html") {
    if (!get) co_return text(405, "Method not allowed");
    if (!has_session(request)) co_return asset_answer(*find_asset("/unauthorized.html"), 401);
    co_return asset_answer(*find_asset("/index.html"));
  }
  // Scripts and styles hold no data: they load without a session, so the sign-in page works.
  if (const Asset* asset = find_asset(path); asset != nullptr && path != "/unauthorized.html") {
    if (!get) co_return text(405, "Method not allowed");
    co_return asset_answer(*asset);
  }
  co_return text(404, "Not found");
}

}  // namespace roomwell::console
