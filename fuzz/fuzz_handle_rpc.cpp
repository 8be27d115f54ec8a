// The JSON-RPC layer as the router calls it: request body bytes in, answer text out.
//
// The service state has two profiles ("a" and "b") whose server URL does not parse, so homeserver
// methods fail at once, before any I/O, with the same text every time (a refused connection would
// name its duration, which differs between two runs); HOME is a private temporary directory, so
// get_config and update_config read and write only there. The three caller headers carry slices
// of the body, which exercises their reader too.
//
// Each input runs twice: through handle_rpc_text, the production path (quick envelope reader,
// answer written as text), and through the reference path (full envelope reader, answer object
// written by nlohmann's dump()). Checked: both answer, with the same bytes; the answer is an
// object of exactly jsonrpc "2.0", id and one of result or error; an error has exactly an
// integer code of the known set and a non-empty message; the code agrees with what the request
// reader and the method table say about the body; the id is the request's.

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
#include "reference.hpp"
#include "roomwell/logging/test_capture.hpp"
#include "roomwell/rpc/handler.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace roomwell;

struct Harness {
  Harness() : home(fuzz::private_home()), pool(1) {
    const std::string url = "http://[";  // refused by the URL check: no I/O, one fixed text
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
  const std::string text = rpc::reference_text(answer);

  const auto envelope = rpc::parse_envelope_full(body);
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

// Runs one call to its end on the harness's io_context; nullopt when it threw or did not end.
template <typename T>
std::optional<T> run(Harness& h, asio::awaitable<T> call) {
  std::optional<T> answer;
  bool threw = false;
  asio::co_spawn(h.io, std::move(call), [&](std::exception_ptr e, T response) {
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
  return answer;
}

rpc::HeaderList headers_from(const std::string& body) {
  return {
      {"X-Tavro-Context", std::string(prefix(body, 24))},
      {"x-tavro-claims", std::string(prefix(body, 64))},
      {"x-forwarded-prefix", std::string(prefix(body, 32))},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string body(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> text = run(h, rpc::handle_rpc_text(h.state, headers_from(body), body));
  FUZZ_CHECK_MSG(text.has_value(), prefix(body, 200));
  const std::optional<json> reference = run(h, rpc::handle_rpc(h.state, headers_from(body), body));
  FUZZ_CHECK_MSG(reference.has_value(), prefix(body, 200));
  FUZZ_CHECK_MSG(*text == rpc::reference_text(*reference), *text);
  check_answer(*reference, body);
  h.capture.clear();
  return 0;
}
