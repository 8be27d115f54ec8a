// Whole-params conversion into the request records (CreateUserRequest, SendMessageRequest,
// RoomwellConfig) and the describing helpers used by its error texts.
//
// Input: the JSON text of a `params` value. It is read the way the service reads a call (the
// request reader with its nesting limit), as the params member of an otherwise empty call.
//
// Checked: each conversion succeeds exactly when the value has the record's shape (an object by
// member name, an array by position), a success carries the values given, a failure has a
// description, a converted configuration survives a trip through its JSON form, and every
// floating point number in the value is written so that it reads back as the same double.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "fuzz_support.hpp"
#include "params.hpp"
#include "records.hpp"
#include "roomwell/common/text.hpp"

namespace {

using nlohmann::json;
using namespace roomwell::rpc;

const json* member(const json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// The value for field `index` named `name`: by name in an object, by position in an array.
const json* field(const json& params, std::size_t index, const char* name) {
  if (params.is_object()) return member(params, name);
  if (params.is_array() && index < params.size()) return &params[index];
  return nullptr;
}

bool is_u16(const json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 65535;
  const auto n = v.get<std::int64_t>();
  return n >= 0 && n <= 65535;
}

template <typename T>
void check_failure(const Converted<T>& r) {
  if (r.ok()) return;
  const std::string& d = r.error().description;
  FUZZ_CHECK(!d.empty());
  // The description travels inside a JSON-RPC error message.
  (void)json(d).dump(-1, ' ', false, json::error_handler_t::replace);
}

void check_create_user(const json& params) {
  const auto r = to_create_user_request(params);
  check_failure(r);
  bool shaped = params.is_object() || (params.is_array() && params.size() == 4);
  const json* username = field(params, 0, "username");
  const json* password = field(params, 1, "password");
  const json* displayname = field(params, 2, "displayname");
  const json* admin = field(params, 3, "admin");
  // In object form an absent admin means false; the array form has all four elements.
  shaped = shaped && username && username->is_string() && password && password->is_string() &&
           (!admin || admin->is_boolean()) && (!displayname || displayname->is_null() || displayname->is_string());
  FUZZ_CHECK_MSG(r.ok() == shaped, params.dump());
  if (!r.ok()) return;
  FUZZ_CHECK(r->username == username->get<std::string>());
  FUZZ_CHECK(r->password == password->get<std::string>());
  FUZZ_CHECK(r->admin == (admin != nullptr && admin->get<bool>()));
  if (displayname && displayname->is_string()) {
    FUZZ_CHECK(r->displayname == displayname->get<std::string>());
  } else {
    FUZZ_CHECK(!r->displayname.has_value());
  }
}

void check_send_message(const json& params) {
  const auto r = to_send_message_request(params);
  check_failure(r);
  bool shaped = params.is_object() || (params.is_array() && params.size() == 2);
  const json* room_id = field(params, 0, "room_id");
  const json* body = field(params, 1, "body");
  shaped = shaped && room_id && room_id->is_string() && body && body->is_string();
  FUZZ_CHECK_MSG(r.ok() == shaped, params.dump());
  if (!r.ok()) return;
  FUZZ_CHECK(r->room_id == room_id->get<std::string>());
  FUZZ_CHECK(r->body == body->get<std::string>());
}

void check_config(const json& params) {
  int default_calls = 0;
  const auto default_path = [&default_calls] {
    ++default_calls;
    return std::string("/run/default.sock");
  };
  const auto r = to_config(params, default_path);
  check_failure(r);
  // The record sits in `config` when that holds an object or an array and params has no record
  // member of its own.
  const json* wrapped = member(params, "config");
  const json& record = wrapped != nullptr && wrapped->is_structured() && member(params, "ui_port") == nullptr &&
                               member(params, "server_socket_path") == nullptr
                           ? *wrapped
                           : params;
  bool shaped = record.is_object() || (record.is_array() && record.size() <= 2);
  const json* port = field(record, 0, "ui_port");
  const json* path = field(record, 1, "server_socket_path");
  shaped = shaped && (!port || is_u16(*port)) && (!path || path->is_string());
  FUZZ_CHECK_MSG(r.ok() == shaped, params.dump());
  if (!r.ok()) return;
  FUZZ_CHECK(r->ui_port == (port ? port->get<std::uint16_t>() : 3790));
  FUZZ_CHECK(r->server_socket_path == (path ? path->get<std::string>() : std::string("/run/default.sock")));
  FUZZ_CHECK(default_calls == (path ? 0 : 1));

  // What get_config answers, given back to update_config, is the same configuration.
  const auto again = to_config(to_json(*r), default_path);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->ui_port == r->ui_port && again->server_socket_path == r->server_socket_path);
  // So is that answer wrapped as the published document declares it.
  json wrapped_answer = json::object();
  wrapped_answer["config"] = to_json(*r);
  const auto unwrapped = to_config(wrapped_answer, default_path);
  FUZZ_CHECK(unwrapped.ok());
  FUZZ_CHECK(unwrapped->ui_port == r->ui_port && unwrapped->server_socket_path == r->server_socket_path);
}

// Every value below `root`, without recursion (the reader allows 127 levels).
void check_values(const json& root) {
  std::vector<const json*> pending{&root};
  std::size_t visited = 0;
  while (!pending.empty() && visited < 4096) {
    const json* v = pending.back();
    pending.pop_back();
    ++visited;
    FUZZ_CHECK(!describe_found(*v).empty());
    if (v->is_number_float()) {
      const double d = v->get<double>();
      const std::string text = float_text(d);
      FUZZ_CHECK_MSG(text.find_first_of(".e") != std::string::npos, text);
      FUZZ_CHECK_MSG(std::strtod(text.c_str(), nullptr) == d, text);
      FUZZ_CHECK_MSG(std::signbit(std::strtod(text.c_str(), nullptr)) == std::signbit(d), text);
    } else if (v->is_string()) {
      const std::string quoted = roomwell::debug_quoted(v->get_ref<const std::string&>());
      FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    }
    if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body = "{\"params\":";
  body.append(reinterpret_cast<const char*>(data), size);
  body += "}";
  auto envelope = parse_envelope(body);
  if (!envelope.ok()) {
    FUZZ_CHECK(!envelope.error().empty());
    return 0;
  }
  const json& params = envelope->params;
  check_create_user(params);
  check_send_message(params);
  check_config(params);
  check_values(params);
  return 0;
}
