#pragma once
// Private: the one way a homeserver operation talks to its homeserver. `call` builds the request
// (base_url + path, optional compact JSON body, Authorization), runs the exchange, parses the
// whole answer as JSON before its status is looked at, and maps failures: transport and JSON
// faults to Connection, a refused status (when the operation checks it) to MatrixApi with the
// answer's `error` text or the operation's fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

enum class Auth {
  None,       // no Authorization header, whatever the client holds
  IfPresent,  // the client's token when it has one
  Required,   // the client's token; without one the call fails with "No access token set" and sends nothing
};

// One request and the rules its answer is read by, built as
//   Call::post(path, body).with(Auth::Required).checked("User search failed")
struct Call {
  static Call get(std::string path);
  static Call post(std::string path, nlohmann::json body);
  static Call put(std::string path, nlohmann::json body);
  // With a body: the homeserver's room deletion reads its options from one.
  static Call del(std::string path, nlohmann::json body);
  // Without a body.
  static Call del(std::string path);

  Call with(Auth a) &&;
  Call checked(std::string fallback_text) &&;
  Call hiding(std::vector<std::string> texts) &&;

  HttpMethod method = HttpMethod::Get;
  std::string path;                    // after base_url; path segments already encoded
  std::optional<nlohmann::json> body;  // sent as compact JSON (application/json) when set
  Auth auth = Auth::None;
  // Set: a status outside 2xx fails with MatrixApi carrying the answer's `error` member when it
  // is a string, else this text. Unset: every JSON answer is the operation's to read.
  std::optional<std::string> fallback;
  // Texts this request carries (a password, a registration token) that no error text taken
  // from the answer may show.
  std::vector<std::string> secrets;
};

struct JsonReply {
  long status = 0;
  nlohmann::json body;
};

// One homeserver call. Keeps no reference to `client` past its first suspension (it copies
// what it needs). A homeserver may quote back what it was sent: in the answer's `error` text,
// every occurrence of `call.secrets`, of the pool's secrets and of the bearer token is replaced
// by "[redacted]" before anybody reads it.
boost::asio::awaitable<SResult<JsonReply>> call(const MatrixClient& client, Call call);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// MatrixApi with the body's `error` member when it is a string, else `fallback`.
ServiceError api_error(const nlohmann::json& body, std::string_view fallback);

// Success for a 2xx answer, else api_error(body, fallback): the check `call` makes, for an
// operation that must look at a refusal before deciding.
SResult<void> check_status(const JsonReply& reply, std::string_view fallback);

// The member `key` of `value` when `value` is an object that has it, else null.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The member as a string when it is one, else null.
const std::string* string_member(const nlohmann::json& value, std::string_view key);
// A copy of that string, or none.
std::optional<std::string> optional_string(const nlohmann::json& value, std::string_view key);
// A non-negative integer as it is; anything else (absent, negative, not an integer) is 0.
std::uint64_t count_or_zero(const nlohmann::json* value);

// The JSON reader's description of why `text` is not one JSON document, without the library's
// tag and without the text it last read (an answer may hold a token).
std::string json_error_text(const nlohmann::json::parse_error& error);

}  // namespace roomwell::matrix
