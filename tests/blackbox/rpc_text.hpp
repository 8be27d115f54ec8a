#pragma once
// JSON-RPC calls of the black-box tests, and the exact answer texts they are compared with.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.hpp"

namespace roomwell::blackbox {

// The body of the answer to one call with id 1 over HTTP/1.1 (`params` left out when null).
inline std::string rpc(const std::filesystem::path& socket, const std::string& method, const nlohmann::json& params) {
  nlohmann::json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!params.is_null()) call["params"] = params;
  const HttpResponse r = rpc_post(socket, call.dump());
  EXPECT_EQ(r.status, 200) << r.error;
  return r.body;
}

inline std::string result(const std::string& value) { return R"({"id":1,"jsonrpc":"2.0","result":)" + value + "}"; }

inline std::string error(int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + nlohmann::json(message).dump() +
         R"(},"id":1,"jsonrpc":"2.0"})";
}

}  // namespace roomwell::blackbox
