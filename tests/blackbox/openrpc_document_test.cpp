#include "roomwell/server/openrpc_document.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace roomwell::server {
namespace {

using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// The expected document, built from the method and schema tables (member order matters:
// ordered_json compares objects member by member, in order).

ojson type(const char* t) { return ojson{{"type", t}}; }
ojson nullable_string() { return ojson{{"type", ojson::array({"string", "null"})}}; }
const ojson S = type("string");
const ojson SN = nullable_string();
const ojson B = type("boolean");
const ojson I = type("integer");
const ojson O = type("object");

ojson object_schema(std::vector<std::pair<const char*, ojson>> properties, std::vector<const char*> required) {
  ojson props = ojson::object();
  for (auto& [name, schema] : properties) props[name] = schema;
  ojson req = ojson::array();
  for (const char* name : required) req.push_back(name);
  return ojson{{"type", "object"}, {"properties", props}, {"required", req}};
}

ojson array_of(ojson items) { return ojson{{"type", "array"}, {"items", std::move(items)}}; }

ojson param(const char* name, bool required, ojson schema) {
  return ojson{{"name", name}, {"required", required}, {"schema", std::move(schema)}};
}

ojson method(const char* name, const char* summary, std::vector<ojson> params, const char* result, ojson schema) {
  return ojson{{"name", name},
               {"summary", summary},
               {"params", ojson(params.empty() ? ojson::array() : ojson(params))},
               {"result", ojson{{"name", result}, {"schema", std::move(schema)}}}};
}

ojson expected_document() {
  const ojson H = object_schema({{"healthy", B}, {"server_reachable", B}, {"server_name", SN}, {"version", SN},
                                 {"profile", SN}},
                                {"healthy", "server_reachable"});
  const ojson U = object_schema({{"user_id", S}, {"displayname", SN}, {"is_admin", B}, {"deactivated", B}},
                                {"user_id", "is_admin", "deactivated"});
  const ojson R = object_schema({{"room_id", S}, {"name", SN}, {"topic", SN}, {"members", I}, {"is_public", B}},
                                {"room_id", "members", "is_public"});
  const ojson M = object_schema({{"event_id", S}, {"sender", S}, {"body", S}, {"timestamp", I}, {"room_id", S}},
                                {"event_id", "sender", "body", "timestamp", "room_id"});
  const ojson T = object_schema({{"total_users", I}, {"total_rooms", I}, {"server_name", S}, {"version", S},
                                 {"memory_usage", SN}},
                                {"total_users", "total_rooms", "server_name", "version"});
  const ojson profile = param("profile", false, S);
  ojson methods = ojson::array({
      method("health", "Check server and Matrix backend health", {profile}, "HealthResponse", H),
      method("list_users", "List all users on the Matrix server", {profile}, "UserList", array_of(U)),
      method("create_user", "Create a new user on the Matrix server",
             {param("username", true, S), param("password", true, S), param("displayname", false, SN),
              param("admin", false, ojson{{"type", "boolean"}, {"default", false}}), profile},
             "User", U),
      method("delete_user", "Deactivate (delete) a user", {param("user_id", true, S), profile}, "Success", B),
      method("reset_password", "Reset a user's password",
             {param("user_id", true, S), param("new_password", true, S), profile}, "Success", B),
      method("list_rooms", "List all rooms on the Matrix server", {profile}, "RoomList", array_of(R)),
      method("disable_room", "Disable a Matrix room", {param("room_id", true, S), profile}, "Success", B),
      method("enable_room", "Enable a Matrix room", {param("room_id", true, S), profile}, "Success", B),
      method("send_message", "Send a message to a Matrix room",
             {param("room_id", true, S), param("body", true, S), profile}, "EventId", S),
      method("get_messages", "Retrieve messages from a Matrix room",
             {param("room_id", true, S), param("limit", false, ojson{{"type", "integer"}, {"default", 50}}), profile},
             "MessageList", array_of(M)),
      method("server_stats", "Get Matrix server statistics", {profile}, "ServerStats", T),
      method("get_config", "Get the current service configuration", {}, "Config", O),
      method("update_config", "Update the service configuration", {param("config", true, O)}, "Success", B),
      method("list_profiles", "List available Matrix connection profiles", {}, "ProfileList", array_of(S)),
      method("describe_profiles", "Describe the loaded Matrix connection profiles", {}, "ProfileDescriptionList",
             array_of(object_schema({{"admin_api", SN}, {"has_registration_token", B}, {"name", S},
                                     {"server_url", S}, {"username", S}},
                                    {"admin_api", "has_registration_token", "name", "server_url", "username"}))),
  });
  return ojson{
      {"openrpc", "1.2.6"},
      {"info",
       {{"title", "tavro_roomwell_server"},
        {"version", "0.1.0"},
        {"description", "Tavro Roomwell \xE2\x80\x94 multi-profile Matrix homeserver admin API"}}},
      {"servers", ojson::array({{{"name", "Unix socket"}, {"url", "unix://${TAVRO_SOCKET_DIR}/tavro_roomwell/rpc.sock"}}})},
      {"methods", methods},
  };
}

// ---------------------------------------------------------------------------------------------
// The layout: a schema object holding no object, every array of strings and the empty array go
// on one line; everything else is written open with two blanks per level.

bool is_string_array(const ojson& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

bool is_one_line_schema(const ojson& v) {
  if (!v.is_object() || !v.contains("type")) return false;
  for (const auto& [key, member] : v.items()) {
    if (member.is_object() || (member.is_array() && !is_string_array(member))) return false;
  }
  return true;
}

std::string scalar(const ojson& v) { return v.dump(-1, ' ', false); }

std::string one_line(const ojson& v) {
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + scalar(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{ ";
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      out += (first ? "" : ", ") + scalar(ojson(key)) + ": " + one_line(member);
      first = false;
    }
    return out + " }";
  }
  return scalar(v);
}

std::string render(const ojson& v, std::size_t indent) {
  if ((v.is_array() && (v.empty() || is_string_array(v))) || is_one_line_schema(v) || v.is_primitive()) {
    return one_line(v);
  }
  const std::string inner(indent + 2, ' ');
  std::string out = v.is_object() ? "{\n" : "[\n";
  std::size_t i = 0;
  for (const auto& [key, member] : v.items()) {
    out += inner;
    if (v.is_object()) out += scalar(ojson(key)) + ": ";
    out += render(member, indent + 2);
    out += ++i < v.size() ? ",\n" : "\n";
  }
  return out + std::string(indent, ' ') + (v.is_object() ? "}" : "]");
}

// ---------------------------------------------------------------------------------------------

TEST(OpenRpcDocument, TextRules) {
  const std::string_view text = openrpc_document();
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 371u);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("{\n"));
  // The only bytes outside ASCII: one em dash, in info.description.
  std::string non_ascii;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) non_ascii += c;
  }
  EXPECT_EQ(non_ascii, "\xE2\x80\x94");
  EXPECT_NE(text.find("    \"description\": \"Tavro Roomwell \xE2\x80\x94 multi-profile"), std::string_view::npos);
  EXPECT_EQ(text.find("\\u"), std::string_view::npos);
}

TEST(OpenRpcDocument, Content) {
  const auto parsed = ojson::parse(openrpc_document(), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  const ojson expected = expected_document();
  // Named parts first, for a readable failure.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"openrpc", "info", "servers", "methods"}));
  std::vector<std::string> names;
  for (const auto& m : parsed.at("methods")) names.push_back(m.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"health", "list_users", "create_user", "delete_user", "reset_password",
                                             "list_rooms", "disable_room", "enable_room", "send_message",
                                             "get_messages", "server_stats", "get_config", "update_config",
                                             "list_profiles", "describe_profiles"}));
  for (std::size_t i = 0; i < expected.at("methods").size() && i < parsed.at("methods").size(); ++i) {
    EXPECT_EQ(parsed["methods"][i], expected["methods"][i]) << expected["methods"][i].dump();
  }
  EXPECT_EQ(parsed, expected);
}

TEST(OpenRpcDocument, Layout) {
  const auto parsed = ojson::parse(openrpc_document(), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(render(parsed, 0) + "\n", openrpc_document());
  // The layout rules, spot-checked against the renderer itself.
  const std::string text(openrpc_document());
  for (const char* line : {"      \"params\": [],\n", "          \"schema\": { \"type\": \"boolean\", \"default\": false }\n",
                           "            \"server_name\": { \"type\": [\"string\", \"null\"] },\n",
                           "          \"required\": [\"healthy\", \"server_reachable\"]\n",
                           "          \"items\": { \"type\": \"string\" }\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace roomwell::server
