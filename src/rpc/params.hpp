#pragma once
// Reading method parameters: single members of an object `params`, and whole-params conversion
// into the request records, with failure descriptions in the JSON reader's usual words. Names and
// required flags come from the catalogue.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "roomwell/common/result.hpp"
#include "roomwell/profile/config.hpp"

namespace roomwell::rpc {

// Why a conversion failed, e.g. "missing field `admin`". Carries no line or column: the value was
// parsed already.
struct ConvertError {
  std::string description;
};

template <typename T>
using Converted = Result<T, ConvertError>;

struct CreateUserRequest {
  std::string username;
  std::string password;
  std::optional<std::string> displayname;
  bool admin = false;
};

struct SendMessageRequest {
  std::string room_id;
  std::string body;
};

// The member `name` of `params`, or null when `params` is not an object or has no such member.
// The pointer refers into `params`.
const nlohmann::json* find_member(const nlohmann::json& params, std::string_view name);

// The member `name` when it is present and a string; anything else counts as missing.
const std::string* string_member(const nlohmann::json& params, std::string_view name);

// "Missing <name>" for the first required parameter of `params_list` that is not a string
// member of `params`, else nothing. For methods whose required parameters are all texts.
std::optional<std::string> first_missing_string(const nlohmann::json& params,
                                                std::span<const catalogue::Param> params_list);

// A found value as conversion errors spell it: null, boolean `true`, integer `5`,
// floating point `2.5`, string "abc", sequence, map.
std::string describe_found(const nlohmann::json& value);

// Shortest text that reads back as `value`, always with a decimal point or an exponent
// (1.0 -> "1.0", 1e300 -> "1e300", 1.5e-7 -> "1.5e-7").
std::string float_text(double value);

// Objects by member name (other members ignored), arrays by position in field order; any other
// value is an invalid type. Fields are checked in declaration order and the first fault is
// reported; a too long array is reported after its elements have been checked.
Converted<CreateUserRequest> to_create_user_request(const nlohmann::json& params);
Converted<SendMessageRequest> to_send_message_request(const nlohmann::json& params);

// As above; absent members and missing trailing array elements take the defaults (port 3790;
// `default_socket_path()` is called only when the path is absent). The record is read from the
// `config` member when params is an object whose `config` holds an object or an array and that
// has neither `ui_port` nor `server_socket_path` of its own; otherwise from params itself.
Converted<profile::RoomwellConfig> to_config(const nlohmann::json& params,
                                             const std::function<std::string()>& default_socket_path);

}  // namespace roomwell::rpc
