#pragma once
// JSON-RPC calls to the service over its Unix socket: HTTP/1.1 POST /rpc through the front
// ends' shared socket client, one connection kept for every call of the process.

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
    NoAnswer,     // the call was sent and not answered within the time limit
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
  // Keeps `socket` by value. `timeout` bounds each whole call, connecting included. With
  // `spinner`, a call that runs longer than a second shows one on standard error (a terminal).
  RpcClient(std::filesystem::path socket, std::chrono::seconds timeout, bool spinner = false);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // One call; `params` null sends none. Blocks until the answer, a failure or the timeout.
  CallOutcome call(const std::string& method, const nlohmann::json& params = nullptr);

  const std::filesystem::path& socket() const { return socket_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  struct Handle;
  std::filesystem::path socket_;
  std::chrono::seconds timeout_;
  bool spinner_;
  std::unique_ptr<Handle> handle_;
  long next_id_ = 1;
};

}  // namespace roomwell::cli
