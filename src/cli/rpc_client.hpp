#pragma once
// JSON-RPC calls to the service over its Unix socket: HTTP/1.1 POST /rpc, one connection kept
// for every call of the process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace roomwell::cli {

struct CallOutcome {
  enum class Kind {
    Result,       // `value` holds the answer's `result`
    RpcError,     // the service answered with `error`: `code` and `message`
    Unreachable,  // no usable answer: `message` says why
    BadInput,     // nothing was sent: the call cannot be written (`message` says why)
  };
  Kind kind = Kind::Unreachable;
  nlohmann::json value;
  long code = 0;
  std::string message;

  bool ok() const { return kind == Kind::Result; }
};

// JSON-RPC's "method not found": an older service without a method the client can do without.
inline constexpr long kMethodNotFound = -32601;

class RpcClient {
 public:
  // Keeps `socket` by value. `timeout` bounds each whole call, connecting included.
  RpcClient(std::filesystem::path socket, std::chrono::seconds timeout);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // One call; `params` null sends none. Blocks until the answer, a failure or the timeout.
  CallOutcome call(const std::string& method, const nlohmann::json& params = nullptr);

  const std::filesystem::path& socket() const { return socket_; }

 private:
  struct Handle;
  std::filesystem::path socket_;
  std::chrono::seconds timeout_;
  std::unique_ptr<Handle> handle_;
  long next_id_ = 1;
};

}  // namespace roomwell::cli
