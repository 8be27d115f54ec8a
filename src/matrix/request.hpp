#pragma once
// Private: the request rules every homeserver operation shares. A request goes to base_url +
// path with an optional compact JSON body; the whole answer is parsed as JSON before its status
// is looked at, and transport or JSON failures become Connection errors.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

struct JsonReply {
  long status = 0;
  nlohmann::json body;
};

// One exchange. `body` null: no body. `authorization` empty: no Authorization header. Keeps no
// reference past its first suspension except to `client.http`, which it copies.
// A homeserver may quote back what it was sent: in the answer's `error` text, every occurrence
// of `secrets` (the secrets this request carries), of the pool's secrets and of the bearer token
// is replaced by "[redacted]" before anybody reads it.
boost::asio::awaitable<SResult<JsonReply>> exchange(const MatrixClient& client, HttpMethod method,
                                                    std::string path, const nlohmann::json* body,
                                                    std::string authorization,
                                                    std::vector<std::string> secrets = {});

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// MatrixApi with the body's `error` member when it is a string, else `fallback`.
ServiceError api_error(const nlohmann::json& body, std::string_view fallback);

// The member `key` of `value` when `value` is an object that has it, else null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The member as a string when it is one, else null.
const std::string* string_member(const nlohmann::json& value, std::string_view key);

// The JSON reader's description of why `text` is not one JSON document, without the library's
// tag and without the text it last read (an answer may hold a token).
std::string json_error_text(const nlohmann::json::parse_error& error);

}  // namespace roomwell::matrix
