// The published OpenRPC document against the code that answers the calls it describes: the same
// methods as the method table; for each the same parameters, in the same order, with the same
// required flags; and the parameter readers doing what the flags say (a call that leaves out a
// required parameter is refused with -32602, one that leaves out an optional one is not). The
// expectations come from the table and the document, so a method or parameter added to both
// needs no change here.
#include "roomwell/server/openrpc_document.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "methods.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::server {
namespace {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

ojson document() {
  auto parsed = ojson::parse(openrpc_document(), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "the document is not JSON";
  return parsed;
}

// (name, required) of each parameter, in order.
using ParamList = std::vector<std::pair<std::string, bool>>;

ParamList document_params(const ojson& method) {
  ParamList out;
  for (const auto& p : method.at("params")) out.emplace_back(p.at("name").get<std::string>(), p.at("required").get<bool>());
  return out;
}

ParamList table_params(const rpc::MethodEntry& entry) {
  ParamList out;
  for (const auto& p : entry.params) out.emplace_back(std::string(p.name), p.required);
  return out;
}

const rpc::MethodEntry* table_entry(const std::string& name) {
  for (const auto& entry : rpc::method_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

TEST(OpenRpcDocument, TextForm) {
  const std::string_view text = openrpc_document();
  EXPECT_TRUE(text.starts_with("{\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  const ojson doc = document();
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"openrpc", "info", "servers", "methods"}));
  EXPECT_EQ(doc.value("openrpc", ""), "1.2.6");
  // Every method entry and parameter has the members a reader of the document relies on.
  for (const auto& method : doc.at("methods")) {
    ASSERT_TRUE(method.is_object());
    std::vector<std::string> members;
    for (const auto& [key, value] : method.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "summary", "params", "result"})) << method.dump();
    ASSERT_TRUE(method["params"].is_array()) << method.dump();
    for (const auto& p : method["params"]) {
      ASSERT_TRUE(p.is_object()) << method.dump();
      EXPECT_TRUE(p.contains("name") && p["name"].is_string()) << p.dump();
      EXPECT_TRUE(p.contains("required") && p["required"].is_boolean()) << p.dump();
      EXPECT_TRUE(p.contains("schema") && p["schema"].is_object()) << p.dump();
    }
    EXPECT_TRUE(method["result"].contains("name") && method["result"].contains("schema")) << method.dump();
  }
}

TEST(OpenRpcDocument, SameMethodsAndParametersAsTheTable) {
  const ojson doc = document();
  std::vector<std::string> documented;
  for (const auto& m : doc.at("methods")) documented.push_back(m.at("name").get<std::string>());
  std::vector<std::string> table;
  for (const auto& entry : rpc::method_table()) table.emplace_back(entry.name);
  EXPECT_EQ(std::set<std::string>(documented.begin(), documented.end()), std::set<std::string>(table.begin(), table.end()));
  EXPECT_EQ(std::set<std::string>(documented.begin(), documented.end()).size(), documented.size()) << "a name twice";

  for (const auto& method : doc.at("methods")) {
    const std::string name = method.at("name").get<std::string>();
    const rpc::MethodEntry* entry = table_entry(name);
    if (entry == nullptr) continue;  // reported above
    EXPECT_EQ(document_params(method), table_params(*entry)) << name;
  }
}

// Sets HOME for the life of the object, so update_config writes only below a temporary tree.
class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "openrpc_home_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TemporaryHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

// A value of the parameter's documented schema: its default when it has one, else its first
// example (ids, whose shape is checked before anything is sent). Every other text is "a", which
// is also the name of the one profile, so a `profile` parameter selects it.
ojson sample(const ojson& schema) {
  if (schema.contains("default")) return schema["default"];
  if (schema.contains("examples") && schema["examples"].is_array() && !schema["examples"].empty()) {
    return schema["examples"][0];
  }
  if (schema.value("format", "") == "date-time") return "2026-12-21T09:00:00Z";
  ojson type = schema.value("type", ojson("string"));
  if (type.is_array()) type = type.at(0);
  const std::string t = type.get<std::string>();
  if (t == "boolean") return false;
  if (t == "integer") return 1;
  if (t == "object") return ojson::object();
  if (t == "array") return ojson::array();
  return "a";
}

// Parameters the document marks required whose absence a reader accepts on purpose.
// update_config still reads the record from params itself when `config` is absent (its older
// form), so leaving `config` out saves the record's defaults rather than being refused.
const std::set<std::pair<std::string, std::string>> kAbsenceAccepted = {{"update_config", "config"}};

// Optional parameters of which a call must give exactly one (the document says so in their
// descriptions): the full call gives the first; leaving that out gives the second instead.
const std::map<std::string, std::pair<std::string, std::string>> kExactlyOne = {
    {"room_delete_status", {"delete_id", "room_id"}},
    {"purge_room_history", {"before_ts", "before_event_id"}},
};

TEST(OpenRpcDocument, ReadersHonourTheRequiredFlags) {
  TemporaryHome home;
  asio::thread_pool pool(1);
  // A server URL that does not parse: homeserver methods that get past their parameters fail at
  // once, with -32000, before any I/O.
  profile::ProfileTable profiles{{"a", {"http://[", "", "", std::nullopt}}};
  auto state = std::make_shared<rpc::ServiceState>(std::move(profiles), matrix::start_curl_driver(),
                                                   pool.get_executor());
  asio::io_context io;
  // The error code of the answer, 0 for a result.
  auto code_of = [&](const std::string& method, const ojson& params) {
    const std::string body = ojson{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    std::optional<std::string> answer;
    asio::co_spawn(io, rpc::handle_rpc_text(state, {}, body), [&](std::exception_ptr e, std::string text) {
      if (!e) answer = std::move(text);
    });
    io.restart();
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(answer.has_value()) << body;
    const auto parsed = ojson::parse(answer.value_or("{}"), nullptr, false);
    return std::make_pair(parsed.contains("error") ? parsed["error"].value("code", 1) : 0, answer.value_or(""));
  };

  const ojson doc = document();
  for (const auto& method : doc.at("methods")) {
    const std::string name = method.at("name").get<std::string>();
    ojson all = ojson::object();
    std::map<std::string, ojson> samples;
    for (const auto& p : method.at("params")) samples[p.at("name").get<std::string>()] = sample(p.at("schema"));
    for (const auto& p : method.at("params")) all[p.at("name").get<std::string>()] = sample(p.at("schema"));
    const auto one_of = kExactlyOne.find(name);
    if (one_of != kExactlyOne.end()) all.erase(one_of->second.second);

    const auto [code, text] = code_of(name, all);
    EXPECT_NE(code, -32602) << name << " refuses every documented parameter: " << text;
    for (const auto& p : method.at("params")) {
      const std::string param = p.at("name").get<std::string>();
      ojson without = all;
      without.erase(param);
      if (one_of != kExactlyOne.end() && param == one_of->second.first) {
        without[one_of->second.second] = samples[one_of->second.second];
      }
      const auto [code_without, text_without] = code_of(name, without);
      const bool refusal_expected = p.at("required").get<bool>() && !kAbsenceAccepted.contains({name, param});
      if (refusal_expected) {
        EXPECT_EQ(code_without, -32602) << name << " without " << param << ": " << text_without;
      } else {
        EXPECT_NE(code_without, -32602) << name << " without " << param << ": " << text_without;
      }
    }
  }
  pool.join();
}

}  // namespace
}  // namespace roomwell::server
