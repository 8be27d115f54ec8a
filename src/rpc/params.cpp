/*
 * Turns already parsed JSON params into typed request records, or into the text of the first fault
 * found. Each record has a table of field rules, and convert_record walks it for both the object
 * and the array form, calling one small reader per field. Failures name the found value through
 * describe_found, which leaves floating point values to float_text. to_config adds a step on
 * either side: config_record first picks the value that holds the record, and a draft is completed
 * with defaults afterwards.
 */
#include "params.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>

#include "roomwell/common/text.hpp"

namespace roomwell::rpc {

using nlohmann::json;

namespace {

ConvertError invalid_type(const json& found, std::string_view expected) {
  std::string d = "invalid type: ";
  d += describe_found(found);
  d += ", expected ";
  d += expected;
  return {std::move(d)};
}

ConvertError invalid_length(std::size_t count, std::string_view expected) {
  std::string d = "invalid length ";
  d += std::to_string(count);
  d += ", expected ";
  d += expected;
  return {std::move(d)};
}

// One field of a request record: how to read it and whether an object must carry it.
template <typename Record>
struct FieldRule {
  const catalogue::Param* param;  // name and required flag
  std::optional<ConvertError> (*read)(Record&, const json&);
};

// What a record conversion needs to know besides its fields.
struct RecordShape {
  std::string_view type_expectation;     // "struct CreateUserRequest"
  std::string_view short_expectation;    // "struct CreateUserRequest with 4 elements", empty when
                                         // short arrays take defaults
};

// `record` comes in holding its defaults, and a field that is not read keeps them. Object members
// that no rule names are ignored. The first failing reader ends the walk, so a half-filled record
// is never returned.
template <typename Record>
Converted<Record> convert_record(const json& params, const RecordShape& shape,
                                 std::span<const FieldRule<Record>> fields, Record record) {
  if (params.is_object()) {
    for (const auto& field : fields) {
      const json* value = find_member(params, field.param->name);
      if (value == nullptr) {
        // The required flag counts in object form only; for arrays the length decides. A member
        // that is present but null is not missing: it goes to its reader, so a null `admin` gives
        // "invalid type: null, expected a boolean".
        if (field.param->required) {
          std::string d = "missing field `";
          d += field.param->name;
          d += '`';
          return fail(ConvertError{std::move(d)});
        }
        continue;
      }
      if (auto err = field.read(record, *value)) return fail(std::move(*err));
    }
    return record;
  }
  if (params.is_array()) {
    const auto& elements = params.get_ref<const json::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= elements.size()) {
        // Elements before the gap have been read by now, so for a user request `[5]` reports the
        // integer, while `["ann"]` reports "invalid length 1, expected struct CreateUserRequest
        // with 4 elements".
        if (!shape.short_expectation.empty()) return fail(invalid_length(elements.size(), shape.short_expectation));
        break;
      }
      if (auto err = fields[i].read(record, elements[i])) return fail(std::move(*err));
    }
    // Surplus elements are counted, not inspected: three for a message request give "invalid
    // length 3, expected fewer elements in array".
    if (elements.size() > fields.size()) return fail(invalid_length(elements.size(), "fewer elements in array"));
    return record;
  }
  return fail(invalid_type(params, shape.type_expectation));
}

std::optional<ConvertError> read_string(std::string& out, const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return std::nullopt;
}

// An explicit null counts as no value here, unlike in read_string, where it is an invalid type.
std::optional<ConvertError> read_optional_string(std::optional<std::string>& out, const json& value) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<ConvertError> read_bool(bool& out, const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

// A wrong kind of number and a wrong size are worded differently: 2.0 gives "invalid type:
// floating point `2.0`, expected u16", 70000 gives "invalid value: integer `70000`, expected u16".
std::optional<ConvertError> read_u16(std::uint16_t& out, const json& value) {
  // A number written with a fraction or an exponent is a floating point value, never an integer.
  if (!value.is_number_integer()) return invalid_type(value, "u16");
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint16_t>::max()) {
      out = static_cast<std::uint16_t>(v);
      return std::nullopt;
    }
  } else {
    // The library stores signed and unsigned integers apart. Negative numbers land here, and so do
    // non-negative ones built from a signed C++ integer, so both bounds need checking.
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint16_t>::max()) {
      out = static_cast<std::uint16_t>(v);
      return std::nullopt;
    }
  }
  return ConvertError{"invalid value: " + describe_found(value) + ", expected u16"};
}

using namespace catalogue;

// In array form the fields are read by position, so their order here is the catalogue's.
constexpr FieldRule<CreateUserRequest> kCreateUserFields[] = {
    {&kUsername, [](CreateUserRequest& r, const json& v) { return read_string(r.username, v); }},
    {&kPassword, [](CreateUserRequest& r, const json& v) { return read_string(r.password, v); }},
    {&kDisplayname, [](CreateUserRequest& r, const json& v) { return read_optional_string(r.displayname, v); }},
    {&kAdmin, [](CreateUserRequest& r, const json& v) { return read_bool(r.admin, v); }},
};

constexpr FieldRule<SendMessageRequest> kSendMessageFields[] = {
    {&kRoomId, [](SendMessageRequest& r, const json& v) { return read_string(r.room_id, v); }},
    {&kBody, [](SendMessageRequest& r, const json& v) { return read_string(r.body, v); }},
};

// The socket path is read into an optional first, so that its default is computed only when
// the request leaves it out.
struct ConfigDraft {
  std::uint16_t ui_port = profile::RoomwellConfig{}.ui_port;
  std::optional<std::string> server_socket_path;
};

constexpr FieldRule<ConfigDraft> kConfigFields[] = {
    {&kUiPort, [](ConfigDraft& r, const json& v) { return read_u16(r.ui_port, v); }},
    {&kServerSocketPath,
     [](ConfigDraft& r, const json& v) {
       std::string text;
       auto err = read_string(text, v);
       if (!err) r.server_socket_path = std::move(text);
       return err;
     }},
};

// The value that holds the configuration record: the `config` member when it is an object or
// an array and params has no record member of its own (the wrapping the published document
// declares), else params itself (the older form, kept for its callers).
const json& config_record(const json& params) {
  const json* wrapped = find_member(params, kConfig.name);
  // Array params have no members, so they are the record themselves. A `config` holding a string
  // or null also leaves params as the record, where that member matches no rule and is ignored.
  if (wrapped == nullptr || !wrapped->is_structured()) return params;
  for (const auto& field : kConfigFields) {
    // One record member of its own is enough: `{"config": {"ui_port": 4000}, "ui_port": 5000}`
    // yields 5000.
    if (find_member(params, field.param->name) != nullptr) return params;
  }
  return *wrapped;
}

}  // namespace

const json* find_member(const json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  const auto& members = params.get_ref<const json::object_t&>();
  // The object's comparator accepts a string_view, so the lookup builds no temporary string.
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

const std::string* string_member(const json& params, std::string_view name) {
  const json* value = find_member(params, name);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// A required member of another type is reported as missing too, and params that is not an object
// fails on the first required name. Optional parameters are not checked.
std::optional<std::string> first_missing_string(const json& params, std::span<const catalogue::Param> params_list) {
  for (const auto& param : params_list) {
    if (param.required && string_member(params, param.name) == nullptr) return "Missing " + std::string(param.name);
  }
  return std::nullopt;
}

std::string float_text(double value) {
  // These have to leave early: the code below would append ".0" to them.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0.0";  // cannot happen: 64 bytes hold every shortest form
  std::string text(buf, end);
  // "1e+300" -> "1e300", "1e-07" -> "1e-7": the exponent without a plus sign or leading zeros.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    auto first = exponent.find_first_not_of('0');
    exponent = first == std::string::npos ? "0" : exponent.substr(first);
    text = text.substr(0, e + 1) + sign + exponent;
    return text;
  }
  // Whole values can come out of to_chars as bare digits: 2.0 is "2" here. The suffix keeps them
  // apart from integers in error texts.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe_found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array:
    case json::value_t::binary:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::discarded:
      break;
  }
  return "unknown value";
}

Converted<CreateUserRequest> to_create_user_request(const json& params) {
  // The number in the text has to match the length of kCreateUserFields, as nothing derives it. In
  // array form even the optional displayname needs its place: `["ann", "pw", null, false]`.
  static constexpr RecordShape kShape{"struct CreateUserRequest", "struct CreateUserRequest with 4 elements"};
  return convert_record<CreateUserRequest>(params, kShape, kCreateUserFields, {});
}

Converted<SendMessageRequest> to_send_message_request(const json& params) {
  static constexpr RecordShape kShape{"struct SendMessageRequest", "struct SendMessageRequest with 2 elements"};
  return convert_record<SendMessageRequest>(params, kShape, kSendMessageFields, {});
}

Converted<profile::RoomwellConfig> to_config(const json& params,
                                             const std::function<std::string()>& default_socket_path) {
  // The empty second text lets short arrays through: `[]` leaves both defaults and `[4000]` sets
  // only the port.
  static constexpr RecordShape kShape{"struct RoomwellConfig", ""};
  auto draft = convert_record<ConfigDraft>(config_record(params), kShape, kConfigFields, {});
  if (!draft.ok()) return fail(std::move(draft).error());
  profile::RoomwellConfig config;
  config.ui_port = draft->ui_port;
  // An empty string in the request counts as given and is kept, without a call for the default; a
  // null path has already failed in read_string.
  config.server_socket_path =
      draft->server_socket_path ? std::move(*draft->server_socket_path) : default_socket_path();
  return config;
}

}  // namespace roomwell::rpc
