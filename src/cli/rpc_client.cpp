#include "rpc_client.hpp"

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <sys/stat.h>

namespace roomwell::cli {

namespace {

// Admin-mode listings of a large homeserver are big, but not this big.
constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;

struct Body {
  std::string text;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxAnswerBytes) {
    body->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  body->text.append(data, n);
  return n;
}

CallOutcome unreachable(std::string reason) {
  CallOutcome out;
  out.kind = CallOutcome::Kind::Unreachable;
  out.message = std::move(reason);
  return out;
}

// Why nothing answered at `socket`, in the words of the system rather than of libcurl, whose
// texts speak of "localhost port 80" for a Unix socket.
std::string connect_reason(const std::filesystem::path& socket, long os_errno, const char* curl_text) {
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (os_errno != 0) return std::strerror(static_cast<int>(os_errno));
  return curl_text;
}

}  // namespace

struct RpcClient::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ~Handle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

RpcClient::RpcClient(std::filesystem::path socket, std::chrono::seconds timeout)
    : socket_(std::move(socket)), timeout_(timeout), handle_(std::make_unique<Handle>()) {}

RpcClient::~RpcClient() = default;

CallOutcome RpcClient::call(const std::string& method, const nlohmann::json& params) {
  if (handle_->easy == nullptr) {
    // No TLS ever happens on the socket, so OpenSSL is left uninitialised (it costs start-up time).
    curl_global_init(CURL_GLOBAL_NOTHING);
    handle_->easy = curl_easy_init();
    if (handle_->easy == nullptr) return unreachable("could not set up the HTTP client");
    handle_->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // curl would wait a second for "100 Continue" on large bodies.
    handle_->headers = curl_slist_append(handle_->headers, "Expect:");
  }
  CURL* easy = handle_->easy;

  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  const std::string payload = request.dump();

  Body body;
  char error_text[CURL_ERROR_SIZE] = "";
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
  curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, "http://localhost/rpc");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle_->headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(total_ms, 10000)));
  // The socket is local: a proxy from the environment must not be used for it.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");

  const CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    if (body.too_large) return unreachable("the answer is larger than 256 MiB");
    if (rc == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      return unreachable(connect_reason(socket_, os_errno, curl_easy_strerror(rc)));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return unreachable("no answer within " + std::to_string(timeout_.count()) + " s");
    }
    std::string reason = curl_easy_strerror(rc);
    if (error_text[0] != '\0') reason += std::string(" (") + error_text + ")";
    return unreachable(reason);
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return unreachable("unexpected answer: HTTP status " + std::to_string(status));
  nlohmann::json answer = nlohmann::json::parse(body.text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return unreachable("the answer is not a JSON-RPC response");

  CallOutcome out;
  if (const auto error = answer.find("error"); error != answer.end() && error->is_object()) {
    out.kind = CallOutcome::Kind::RpcError;
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
      out.code = code->get<long>();
    }
    if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
      out.message = message->get<std::string>();
    } else {
      out.message = "the service gave an error without a message";
    }
    return out;
  }
  const auto result = answer.find("result");
  if (result == answer.end()) return unreachable("the answer is not a JSON-RPC response");
  out.kind = CallOutcome::Kind::Result;
  out.value = std::move(*result);
  return out;
}

}  // namespace roomwell::cli
