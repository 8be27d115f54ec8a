#include "request.hpp"

#include <boost/asio/use_awaitable.hpp>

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

ServiceError api_error(const json& body, std::string_view fallback) {
  if (const std::string* e = string_member(body, "error")) return ServiceError::matrix_api(*e);
  return ServiceError::matrix_api(std::string(fallback));
}

std::string json_error_text(const json::parse_error& error) {
  std::string text = error.what();
  // "[json.exception.parse_error.101] parse error at ..." loses its tag.
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  // "...; last read: '<token text>'" may quote a secret of a broken answer; the text that may
  // follow it ("; expected ...") names token kinds only and stays.
  auto last = text.find("; last read: '");
  if (last != std::string::npos) {
    auto expected = text.rfind("'; expected ");
    text.erase(last, expected != std::string::npos && expected > last ? expected + 1 - last : std::string::npos);
  }
  return text;
}

asio::awaitable<SResult<JsonReply>> exchange(const MatrixClient& client, HttpMethod method, std::string path,
                                             const json* body, std::string authorization) {
  std::shared_ptr<HttpClient> http = client.http;
  HttpRequest request;
  request.method = method;
  request.authorization = std::move(authorization);
  try {
    request.url = client.base_url + path;
    if (body != nullptr) {
      request.has_body = true;
      request.body = body->dump();
    }
  } catch (const json::exception&) {
    // dump() refuses text that is not UTF-8; nothing is sent.
    co_return ServiceError::connection("request body is not valid UTF-8");
  }
  if (!http) co_return ServiceError::connection("no HTTP client");

  HttpResult result = co_await async_request(*http, std::move(request), asio::use_awaitable);
  if (!result.ok()) co_return std::move(result).error();

  JsonReply reply;
  reply.status = result->status;
  try {
    reply.body = json::parse(result->body);
  } catch (const json::parse_error& e) {
    co_return ServiceError::connection("response body is not JSON: " + json_error_text(e));
  } catch (const json::exception& e) {
    co_return ServiceError::connection(std::string("response body is not JSON: ") + e.what());
  }
  co_return reply;
}

}  // namespace roomwell::matrix
