// The JSON-RPC layer as the router calls it: request body bytes in, response object out.
//
// The service state has two profiles ("a" and "b") whose homeserver is a closed loopback port,
// so homeserver methods fail fast with a connection error; HOME is a private temporary
// directory, so get_config and update_config read and write only there. The three caller
// headers carry slices of the body, which exercises their reader too.
//
// Checked: an answer arrives, it is an object of exactly jsonrpc "2.0", id and one of result or
// error; an error has exactly an integer code of the known set and a non-empty message; the code
// agrees with what the request reader and the method table say about the body; the id is the
// request's; and the answer serialises as the router writes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "envelope.hpp"
#include "fuzz_support.hpp"
#include "methods.hpp"
#include "roomwell/logging/test_capture.hpp"
#include "roomwell/rpc/handler.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace roomwell;

struct Harness {
  Harness() : home(fuzz::private_home()), pool(1) {
    const std::string url = "http://127.0.0.1:9";  // discard port: nothing listens, connects are refused
    profile::ProfileTable profiles{{"b", {url, "", "", std::nullopt}}, {"a", {url, "", "", std::nullopt}}};
    state = std::make_shared<rpc::ServiceState>(std::move(profiles), matrix::start_curl_driver(), pool.get_executor());
  }

  std::filesystem::path home;
  asio::io_context io;
  asio::thread_pool pool;
  std::shared_ptr<rpc::ServiceState> state;
  // Lets the DEBUG "RPC request" event through, so the caller headers are read.
  logging::LogCapture capture{"tavro_roomwell_server::rpc_handler=debug"};
};

Harness& harness() {
  static Harness* h = new Harness();  // never destroyed: the curl thread and the pool outlive every input
  return *h;
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

void check_answer(const json& answer, std::string_view body) {
  FUZZ_CHECK(answer.is_object());
  FUZZ_CHECK(answer.size() == 3);
  FUZZ_CHECK(answer.contains("jsonrpc") && answer["jsonrpc"] == "2.0");
  FUZZ_CHECK(answer.contains("id"));
  FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
  // Written as the router writes it; this must not throw for any answer.
  const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  FUZZ_CHECK(!text.empty());

  const auto envelope = rpc::parse_envelope(body);
  if (!envelope.ok()) {
    FUZZ_CHECK(answer.contains("error") && answer["error"]["code"] == rpc::kParseError);
    FUZZ_CHECK(answer["id"].is_null());
    return;
  }
  FUZZ_CHECK_MSG(answer["id"] == envelope->id, text);
  const bool known = envelope->method.is_string() &&
                     rpc::find_method(envelope->method.get_ref<const std::string&>()) != nullptr;
  if (answer.contains("error")) {
    const json& error = answer["error"];
    FUZZ_CHECK(error.is_object() && error.size() == 2);
    FUZZ_CHECK(error.contains("code") && error["code"].is_number_integer());
    FUZZ_CHECK(error.contains("message") && error["message"].is_string());
    FUZZ_CHECK(!error["message"].get_ref<const std::string&>().empty());
    const auto code = error["code"].get<int>();
    FUZZ_CHECK_MSG(code == rpc::kMethodNotFound || code == rpc::kInvalidParams || code == rpc::kInternalError ||
                       code == rpc::kServiceError,
                   text);
    FUZZ_CHECK_MSG((code == rpc::kMethodNotFound) == !known, text);
    return;
  }
  FUZZ_CHECK(known);
  if (envelope->method == "list_profiles") FUZZ_CHECK_MSG(answer["result"] == json({"a", "b"}), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string body(reinterpret_cast<const char*>(data), size);
  rpc::HeaderList headers{
      {"X-Tavro-Context", std::string(prefix(body, 24))},
      {"x-tavro-claims", std::string(prefix(body, 64))},
      {"x-forwarded-prefix", std::string(prefix(body, 32))},
  };

  std::optional<json> answer;
  bool threw = false;
  asio::co_spawn(h.io, rpc::handle_rpc(h.state, std::move(headers), body), [&](std::exception_ptr e, json response) {
    if (e) {
      threw = true;
    } else {
      answer = std::move(response);
    }
    h.io.stop();  // the answer is all this input waits for
  });
  // Only the answer or the deadline ends the wait, not an early return of run_until. The
  // deadline is a backstop well beyond libFuzzer's -timeout, which reports a real hang first;
  // it must also outlast a stall of a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answer && !threw && std::chrono::steady_clock::now() < deadline) {
    h.io.restart();
    h.io.run_until(deadline);
  }
  FUZZ_CHECK_MSG(!threw, prefix(body, 200));
  FUZZ_CHECK_MSG(answer.has_value(), prefix(body, 200));
  check_answer(*answer, body);
  h.capture.clear();
  return 0;
}
