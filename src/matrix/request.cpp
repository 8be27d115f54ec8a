#include "request.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "roomwell/common/text.hpp"
#include "session.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> optional_string(const json& value, std::string_view key) {
  if (const std::string* s = string_member(value, key)) return *s;
  return std::nullopt;
}

std::uint64_t count_or_zero(const json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

ServiceError api_error(const json& body, std::string_view fallback) {
  if (const std::string* e = string_member(body, "error")) return ServiceError::matrix_api(*e);
  return ServiceError::matrix_api(std::string(fallback));
}

std::string json_error_text(const json::parse_error& error) {
  // "[json.exception.parse_error.101] parse error at ..." loses its tag.
  std::string text(strip_json_tag(error.what()));
  // "...; last read: '<token text>'" may quote a secret of a broken answer; the text that may
  // follow it ("; expected ...") names token kinds only and stays.
  auto last = text.find("; last read: '");
  if (last != std::string::npos) {
    auto expected = text.rfind("'; expected ");
    text.erase(last, expected != std::string::npos && expected > last ? expected + 1 - last : std::string::npos);
  }
  return text;
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kBearer = "Bearer ";

void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

// The `error` text is the only part of an answer that ends up in an error message. Longer
// secrets go first, so that one holding another is hidden whole.
void redact_error_text(json& body, const std::vector<std::string>& request_secrets,
                       const std::vector<std::string>& pool_secrets, std::string_view authorization) {
  if (!body.is_object()) return;
  auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return;
  std::vector<std::string_view> secrets(request_secrets.begin(), request_secrets.end());
  secrets.insert(secrets.end(), pool_secrets.begin(), pool_secrets.end());
  if (authorization.starts_with(kBearer)) secrets.push_back(authorization.substr(kBearer.size()));
  std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string& text = it->get_ref<std::string&>();
  for (std::string_view secret : secrets) redact(text, secret);
}

bool is_unknown_token(const JsonReply& reply) {
  if (reply.status != 401) return false;
  const std::string* code = string_member(reply.body, "errcode");
  return code != nullptr && *code == "M_UNKNOWN_TOKEN";
}

// One exchange and the reading of its answer, without the status check.
asio::awaitable<SResult<JsonReply>> exchange(std::shared_ptr<HttpClient> http, HttpRequest request,
                                             std::vector<std::string> secrets) {
  if (!http) co_return ServiceError::connection("no HTTP client");
  const std::string authorization = request.authorization;
  HttpResult result = co_await async_request(*http, std::move(request), asio::use_awaitable);
  if (!result.ok()) co_return std::move(result).error();

  JsonReply reply;
  reply.status = result->status;
  try {
    reply.body = json::parse(result->body);
    redact_error_text(reply.body, secrets, http->secrets(), authorization);
  } catch (const json::parse_error& e) {
    co_return ServiceError::connection("response body is not JSON: " + json_error_text(e));
  } catch (const json::exception& e) {
    co_return ServiceError::connection(std::string("response body is not JSON: ") + e.what());
  }
  co_return reply;
}

Call make_call(HttpMethod method, std::string path, std::optional<json> body) {
  Call c;
  c.method = method;
  c.path = std::move(path);
  c.body = std::move(body);
  return c;
}

}  // namespace

Call Call::get(std::string path) { return make_call(HttpMethod::Get, std::move(path), std::nullopt); }

Call Call::post(std::string path, json body) { return make_call(HttpMethod::Post, std::move(path), std::move(body)); }

Call Call::put(std::string path, json body) { return make_call(HttpMethod::Put, std::move(path), std::move(body)); }

Call Call::del(std::string path) { return make_call(HttpMethod::Delete, std::move(path), std::nullopt); }

Call Call::del(std::string path, json body) { return make_call(HttpMethod::Delete, std::move(path), std::move(body)); }

Call Call::with(Auth a) && {
  auth = a;
  return std::move(*this);
}

Call Call::checked(std::string fallback_text) && {
  fallback = std::move(fallback_text);
  return std::move(*this);
}

Call Call::authorized(std::string header) && {
  auth = Auth::Required;
  authorization = std::move(header);
  return std::move(*this);
}

Call Call::hiding(std::vector<std::string> texts) && {
  secrets = std::move(texts);
  return std::move(*this);
}

SResult<void> check_status(const JsonReply& reply, std::string_view fallback) {
  if (is_success(reply.status)) return SResult<void>{};
  return api_error(reply.body, fallback);
}

asio::awaitable<SResult<JsonReply>> call(const MatrixClient& client, Call call) {
  // Nothing of `client` is read after the first suspension.
  std::shared_ptr<HttpClient> http = client.http;
  std::shared_ptr<Session> session = client.session;
  HttpRequest request;
  request.method = call.method;
  request.url = client.base_url + call.path;
  if (call.authorization) {
    request.authorization = *call.authorization;
  } else if (call.auth != Auth::None) {
    SResult<std::string> auth = co_await auth_header(client);
    if (auth.ok()) {
      request.authorization = std::move(auth.value());
    } else if (call.auth == Auth::Required) {
      co_return std::move(auth).error();
    }
  }
  try {
    if (call.body) {
      request.has_body = true;
      request.body = call.body->dump();
    }
  } catch (const json::exception&) {
    // dump() refuses text that is not UTF-8; nothing is sent.
    co_return ServiceError::connection("request body is not valid UTF-8");
  }

  // A token the homeserver no longer knows is replaced by a new login and the request sent once
  // more: the refusal means it was not carried out.
  // Only what the repeat needs is kept; it is built again in the rare case of a refusal.
  const bool may_repeat = session != nullptr && request.authorization.starts_with(kBearer);
  std::string sent_token = may_repeat ? request.authorization.substr(kBearer.size()) : std::string();
  std::string url = may_repeat ? request.url : std::string();
  SResult<JsonReply> reply = co_await exchange(http, std::move(request), call.secrets);
  if (may_repeat && reply.ok() && is_unknown_token(reply.value())) {
    std::optional<std::string> fresh = co_await session->acquire(sent_token);
    // The same token again (a session that was given it) would only be refused again.
    if (fresh && *fresh != sent_token) {
      HttpRequest repeat;
      repeat.method = call.method;
      repeat.url = std::move(url);
      repeat.authorization = std::string(kBearer) + *fresh;
      if (call.body) {
        repeat.has_body = true;
        repeat.body = call.body->dump();  // it was written once already, so it can be again
      }
      SResult<JsonReply> again = co_await exchange(http, std::move(repeat), call.secrets);
      reply = std::move(again);
    }
  }
  if (!reply.ok() || !call.fallback) co_return std::move(reply);
  SResult<void> checked = check_status(reply.value(), *call.fallback);
  if (!checked.ok()) co_return std::move(checked).error();
  co_return std::move(reply);
}

}  // namespace roomwell::matrix
