// The console binary over HTTP, as a browser or another local program meets it: who is let in,
// what is forwarded, which headers every answer carries.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <fstream>
#include <thread>
#include <utility>
#include <sstream>

#include "../blackbox/client.hpp"
#include "../blackbox/process.hpp"
#include "world.hpp"

namespace roomwell::console_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One finished exchange. `status` is read only when curl reports success, so a failed transfer
// leaves it at 0 and puts the reason in `error`; a status check then fails instead of passing by
// accident.
struct Answer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;

  // Gives the first match when a name repeats. `name` must be in lower case, because
  // collect_header stores names that way and the comparison is exact. nullopt keeps an absent
  // header apart from one with an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  // Lets a test rule out a whole family of headers, such as every "access-control-" one, without
  // listing its members.
  bool has_header_starting(const std::string& prefix) const {
    for (const auto& [k, v] : headers) {
      if (k.starts_with(prefix)) return true;
    }
    return false;
  }
};

// libcurl may deliver a body in several pieces, none of them zero-terminated, so each is appended
// by length. Returning anything but size * n would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this for each line of the head, including the status line and the blank line that
// ends it. Neither of those normally has a colon, so they are skipped. "Content-Type:
// text/html\r\n" becomes {"content-type", "text/html"}. Only the first colon splits, so a value
// may contain more of them.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The detour through unsigned char is needed because std::tolower is undefined for negative
    // values, which a plain char above 0x7F can be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Answer*>(user)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

// One request to the console on 127.0.0.1 (or `host_ip`); `headers` are "Name: value".
Answer request(unsigned short port, const std::string& method, const std::string& target,
               std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt,
               const std::string& host_ip = "127.0.0.1") {
  Answer answer;
  CURL* curl = curl_easy_init();
  const std::string url = "http://" + host_ip + ":" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Replaces only the method word on the request line. Whether a body is sent depends on
  // CURLOPT_POSTFIELDS below, not on the method.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // A console that never answers turns into an `error` after 30 seconds instead of hanging the
  // test run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    // curl keeps this pointer and does not copy the bytes, so `body` has to outlive
    // curl_easy_perform. The explicit size makes curl send exactly that many bytes instead of
    // measuring up to a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_slist* list = nullptr;
  // A header name with nothing after the colon tells curl to leave that header out. Otherwise it
  // may send "Expect: 100-continue" with a large body and wait for an interim answer first.
  headers.push_back("Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An entry here replaces the header curl would build itself. That is how a test can send a
  // foreign Host while the connection still goes to loopback. The list must stay alive until the
  // transfer is over, so it is freed only after that.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  // Each request has its own handle, and cleanup below closes its connection. No connection is
  // carried over from one call to the next, which matters where connections are counted.
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

// The Host value the console accepts for its own port; tests that want a refusal write a different
// one by hand.
std::string host(unsigned short port) { return "Host: 127.0.0.1:" + std::to_string(port); }

// The id 7 comes back in the answer, which lets tests compare the complete body with a fixed
// string.
const std::string kCall = R"({"jsonrpc":"2.0","id":7,"method":"list_profiles"})";

// All tests of this suite share one World, and with it one console, one service and one token.
// Sessions opened by one test stay around for the next, and a test that stops the service stops it
// for those after it.
class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    world_ = std::make_unique<World>();
  }
  static void TearDownTestSuite() { world_.reset(); }
  // A fatal failure in SetUp makes gtest skip the test body, so no test asks a world that did not
  // come up for its port or token.
  void SetUp() override { ASSERT_TRUE(world_->ready()) << world_->failure(); }

  static unsigned short port() { return world_->console().port(); }

  // A session cookie, traded for the token as the page does.
  static std::string session_cookie() {
    // Every call signs in anew and overwrites `last_key_`. The cookie returned here therefore
    // pairs with key_header() only until the next call.
    const Answer a = request(port(), "POST", "/session",
                             {host(port()), "Content-Type: application/json", "X-Tavro-Console: 1",
                              "Origin: http://127.0.0.1:" + std::to_string(port())},
                             json{{"token", world_->console().token()}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    // Parsing with exceptions off yields a discarded value for bad JSON. That is no object, so the
    // key ends up empty and the test goes on to report the failed expectation above.
    const json answer = json::parse(a.body, nullptr, false);
    last_key_ = answer.is_object() ? answer.value("session_key", std::string()) : std::string();
    const auto set = a.header("set-cookie");
    if (!set) return "";
    // Keeps only the name and value, as a browser sends them back: "tavro_console=abc; HttpOnly"
    // becomes "Cookie: tavro_console=abc". Without a semicolon the whole value is kept.
    return "Cookie: " + set->substr(0, set->find(';'));
  }

  // The X-Tavro-Console header of the page that signed in last: the session's key.
  static std::string key_header() { return "X-Tavro-Console: " + last_key_; }

  // Belongs to the latest sign-in only; a test that needs two sessions must copy it before signing
  // in again.
  static inline std::string last_key_;

  static inline std::unique_ptr<World> world_;
};

// Sends one valid call with varying headers, so a refusal can only come from the headers. The last
// request shows that the same call does succeed, without which the refusals would prove little.
TEST_F(Console, RpcIsRefusedWithoutEveryProof) {
  // The order counts: the other session is opened first and its key copied, so that key_header()
  // afterwards belongs to `cookie`.
  const std::string other_cookie = session_cookie();
  const std::string other_key = last_key_;
  const std::string cookie = session_cookie();
  const std::string p = std::to_string(port());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  // 401 stands for no valid session, 403 for a session without its matching proof or a request
  // from another origin, and 421 for a Host that does not name this listener. The 421 cases carry
  // a valid cookie and key, so a good session does not make up for a wrong host.
  const std::vector<Case> cases = {
      {"no cookie", {host(port()), "X-Tavro-Console: 1"}, 401},
      {"a cookie that is no session", {host(port()), "X-Tavro-Console: 1", "Cookie: tavro_console=" + std::string(64, 'a')}, 401},
      {"the token as cookie", {host(port()), "X-Tavro-Console: 1", "Cookie: tavro_console=" + world_->console().token()}, 401},
      {"no custom header", {host(port()), cookie}, 403},
      {"custom header with another value", {host(port()), cookie, "X-Tavro-Console: yes"}, 403},
      // The cookie reaches any server on another loopback port; replayed with the old constant
      // header, or any value but its session's key, it is refused.
      {"the cookie with the constant header", {host(port()), cookie, "X-Tavro-Console: 1"}, 403},
      {"the cookie with another session's key", {host(port()), cookie, "X-Tavro-Console: " + other_key}, 403},
      {"the cookie with its own id as key",
       {host(port()), cookie, "X-Tavro-Console: " + cookie.substr(cookie.find('=') + 1)}, 403},
      {"the key with another session's cookie", {host(port()), other_cookie, key_header()}, 403},
      {"a rebound host name", {"Host: evil.example:" + p, cookie, key_header()}, 421},
      {"the right name on another port", {"Host: localhost:1", cookie, key_header()}, 421},
      {"a cross-origin form post",
       {host(port()), cookie, "Content-Type: application/x-www-form-urlencoded", "Origin: http://evil.example",
        "Sec-Fetch-Site: cross-site"},
       403},
      {"a foreign origin even with the header", {host(port()), cookie, key_header(), "Origin: http://evil.example"}, 403},
      {"another site by fetch metadata", {host(port()), cookie, key_header(), "Sec-Fetch-Site: same-site"}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = request(port(), "POST", "/rpc", c.headers, kCall);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The status alone would not show a call that was forwarded and then refused; the service's
    // result must not appear in the body either.
    EXPECT_EQ(a.body.find("\"result\""), std::string::npos) << a.body;
    // Without these headers a browser does not let a page of another origin read the answer.
    EXPECT_FALSE(a.has_header_starting("access-control-")) << c.name;
  }
  // The same call with every proof goes through.
  const Answer ok = request(port(), "POST", "/rpc",
                            {host(port()), cookie, key_header(), "Origin: http://127.0.0.1:" + p,
                             "Sec-Fetch-Site: same-origin"},
                            kCall);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"id":7,"jsonrpc":"2.0","result":["alpha","beta"]})");
}

TEST_F(Console, TokenIsTradedForAStrictHttpOnlyCookieOnly) {
  const std::string token = world_->console().token();
  // Differs from the real token in its last character only, so it has the right length and the
  // longest possible correct prefix. Swapping between '0' and '1' guarantees a change.
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  // Carries no Origin header, so the successful sign-in at the end also shows that a client which
  // sends none is accepted.
  const std::vector<std::string> page = {host(port()), "X-Tavro-Console: 1"};
  // The first five cases vary the body under good headers; the last three send the right token
  // under headers that must be refused. A malformed body gets the same 403 as a wrong token.
  const std::vector<Case> cases = {
      {"a wrong token", page, json{{"token", wrong}}.dump(), 403},
      {"a cut-off token", page, json{{"token", token.substr(0, 63)}}.dump(), 403},
      {"no token", page, "{}", 403},
      {"a token that is not text", page, R"({"token":1})", 403},
      {"not JSON", page, token, 403},
      {"the right token without the custom header", {host(port())}, json{{"token", token}}.dump(), 403},
      {"the right token from another site",
       {host(port()), "X-Tavro-Console: 1", "Origin: http://evil.example"}, json{{"token", token}}.dump(), 403},
      {"the right token for a rebound host name", {"Host: evil.example", "X-Tavro-Console: 1"},
       json{{"token", token}}.dump(), 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = request(port(), "POST", "/session", c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_FALSE(a.header("set-cookie").has_value());
  }
  // Sent after eight refused attempts, so this also shows that failures do not use up or lock the
  // token.
  const Answer a = request(port(), "POST", "/session", page, json{{"token", token}}.dump());
  ASSERT_EQ(a.status, 200);
  // The session's key: at least 128 bits, and neither the token nor the cookie.
  const std::string key = json::parse(a.body, nullptr, false).value("session_key", std::string());
  // The key is hexadecimal, as the next check confirms, and each digit holds 4 bits: 32 digits
  // make 128 bits.
  EXPECT_GE(key.size(), 32u) << a.body;
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(key, token);
  const std::string cookie = a.header("set-cookie").value_or("");
  EXPECT_TRUE(cookie.starts_with("tavro_console=")) << cookie;
  // Searching with the leading "; " matches the text as an attribute, not as part of the cookie's
  // value.
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  // The session is not the token: the token never travels back.
  EXPECT_EQ(cookie.find(token), std::string::npos);
}

TEST_F(Console, PagesNeedASessionAndEveryAnswerCarriesTheSecurityHeaders) {
  const std::string cookie = session_cookie();
  // Without a session the page is a 401 whose text tells the user how to build the sign-in link
  // from the token file.
  const Answer signed_out = request(port(), "GET", "/", {host(port())});
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_NE(signed_out.body.find("#token=$(cat ~/tavro/var/console/token)"), std::string::npos);

  const Answer signed_in = request(port(), "GET", "/", {host(port()), cookie});
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_NE(signed_in.body.find("/app.js"), std::string::npos);

  const std::string p = std::to_string(port());
  // The checks after the loop pick answers by position: 3 is the unknown path, 4 the foreign host,
  // 5 the preflight. New requests belong at the end, or those indexes must move with them.
  const std::vector<Answer> answers = {
      signed_out, signed_in,
      request(port(), "GET", "/app.js", {host(port())}),
      request(port(), "GET", "/nope", {host(port())}),
      request(port(), "GET", "/", {"Host: rebind.example:" + p, cookie}),
      request(port(), "OPTIONS", "/rpc",
              {host(port()), "Origin: http://evil.example", "Access-Control-Request-Method: POST",
               "Access-Control-Request-Headers: x-tavro-console"}),
      request(port(), "POST", "/rpc", {host(port()), cookie, key_header(), "Origin: http://127.0.0.1:" + p},
              kCall),
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(std::to_string(a.status) + " " + a.body.substr(0, 60));
    // A failed transfer has no headers at all, so stopping here reports the cause instead of a row
    // of missing headers.
    ASSERT_TRUE(a.error.empty()) << a.error;
    const std::string csp = a.header("content-security-policy").value_or("");
    // Looks for single directives and not the full policy, so others can be added without touching
    // this test.
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(a.has_header_starting("access-control-"));
  }
  EXPECT_EQ(answers[3].status, 404);
  EXPECT_EQ(answers[4].status, 421);
  // A browser asks with OPTIONS before it sends a cross-origin request with a custom header. As
  // the answer is no success and carries no access-control header, the real POST is never sent.
  EXPECT_EQ(answers[5].status, 405);
  // "nosniff" makes browsers reject a script served under a type that is not JavaScript, so the
  // page depends on this value being right.
  EXPECT_EQ(request(port(), "GET", "/app.js", {host(port())}).header("content-type"), "text/javascript; charset=utf-8");
}

// Each body goes to the service directly over its socket and then through the console, and the two
// answers must agree. Expectations come from the service itself, so the test holds whatever it
// replies, errors included.
TEST_F(Console, BodiesAndAnswersPassUnchanged) {
  const std::string cookie = session_cookie();
  const std::vector<std::string> page = {host(port()), cookie, key_header(), "Content-Type: application/json"};
  const fs::path socket = world_->daemon().socket_path();
  // Chosen to reveal a console that parses and rewrites JSON: a batch, trailing spaces, a two-byte
  // UTF-8 character, a broken document, an empty body and a notification without an id.
  const std::vector<std::string> bodies = {
      kCall,
      R"({"jsonrpc":"2.0","id":"x","method":"health","params":{"profile":"beta"}})",
      R"([{"jsonrpc":"2.0","id":1,"method":"list_profiles"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
      R"({"jsonrpc":"2.0","id":3,"method":"list_profiles"}   )",
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"health\",\"params\":{\"profile\":\"caf\xC3\xA9\"}}",
      "{",
      "",
      R"({"jsonrpc":"2.0","method":"list_profiles"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const blackbox::HttpResponse direct = blackbox::rpc_post(socket, body);
    const Answer forwarded = request(port(), "POST", "/rpc", page, body);
    EXPECT_EQ(forwarded.status, direct.status);
    EXPECT_EQ(forwarded.body, direct.body);
    EXPECT_EQ(forwarded.header("content-type"), direct.header("content-type"));
  }
  // Through ::1 too, where the host has it.
  const Answer v6 = request(port(), "POST", "/rpc", {"Host: [::1]:" + std::to_string(port()), cookie, key_header()},
                            kCall, "[::1]");
  // A host without IPv6 fails at the connection and sets `error`; that is no fault of the console,
  // so the check is skipped.
  if (v6.error.empty()) {
    EXPECT_EQ(v6.status, 200) << v6.body;
  }
}

// A raw TCP connection to the console, for what curl will not send.
class Tcp {
 public:
  // connect() succeeds as soon as the kernel has queued the connection, so a constructed object
  // does not prove that the console has accepted it.
  explicit Tcp(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // With -1 the destructor closes nothing, and send() returns false, which the callers that
      // assert on it will notice.
      fd_ = -1;
    }
  }
  ~Tcp() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;
  // Leaves -1 in the source so that only one object closes the descriptor. A vector of connections
  // needs this when it grows and moves its elements.
  Tcp(Tcp&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  bool send(const std::string& bytes) {
    // True only if the kernel took all bytes in one call. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; a SIGPIPE would end the whole test program.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the console closes or `limit` passes; `closed` tells which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed) {
    std::string got;
    *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      // Waiting in slices of 20 ms brings the loop back to its deadline check. A timeout and an
      // interrupted poll are treated alike: try again.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result usually a reset. Both mean that the console
      // ended the connection, so both count as closed.
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  // Owned by this object; -1 means there is no connection.
  int fd_;
};

// The console's listener is its own: HTTP/1.1 only, the head decides before any body is read,
// little body without a session, and a bounded number of connections.
TEST_F(Console, ListenerLimitsHoldWithoutASession) {
  const std::string p = std::to_string(port());
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer_starts;
  };
  // The gigabyte is announced but not one byte of it is sent, so a console that waited for the
  // body could not answer in time. The sign-in limit is 16384 bytes: 20000 exceeds it by
  // announcement, while the chunked body announces no total and exceeds it only as it arrives,
  // 0x5000 being 20480 bytes.
  const std::vector<Case> cases = {
      // h2c with prior knowledge is not spoken: the preface is a malformed HTTP/1 request.
      {"h2c preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400"},
      // Answered at the head: the announced gigabyte is never read.
      {"rpc without a session", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 401"},
      {"a foreign host", "POST /rpc HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000000000\r\n\r\n", "HTTP/1.1 421"},
      {"a sign-in body over 16 KiB",
       "POST /session HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Tavro-Console: 1\r\nContent-Length: 20000\r\n\r\n",
       "HTTP/1.1 413"},
      {"a chunked sign-in body over 16 KiB",
       "POST /session HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Tavro-Console: 1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "5000\r\n" + std::string(0x5000, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection because the console is expected to close the one it refused
    // on.
    Tcp tcp(port());
    ASSERT_TRUE(tcp.send(c.bytes));
    bool closed = false;
    const std::string got = tcp.read_until_closed(5s, &closed);
    EXPECT_TRUE(got.starts_with(c.answer_starts)) << got;
    EXPECT_TRUE(closed) << "the connection stayed open";
  }
  // With a session, a body of 100 KiB reaches the service.
  const std::string cookie = session_cookie();
  // 100 * 1024 is 102400 bytes, well over the 16 KiB that applies to sign-in, so the smaller limit
  // must not be used for calls within a session.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"list_profiles","params":{"x":")" + std::string(100 * 1024, 'a') + "\"}}";
  const Answer in_session = request(port(), "POST", "/rpc", {host(port()), cookie, key_header()}, big);
  EXPECT_EQ(in_session.status, 200) << in_session.body;
}

TEST_F(Console, AHeadThatDoesNotArriveIsClosedAndConnectionsAreBounded) {
  // 64 connections at most: one more is closed at once, and a place freed is taken again.
  std::vector<Tcp> held;
  for (int i = 0; i < 64; ++i) held.emplace_back(port());
  // The console has taken all of them when a request on the last one is answered.
  ASSERT_TRUE(held.back().send("GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n"));
  bool closed = false;
  // Only the start of the answer matters here. The connection may stay open, in which case the
  // read simply lasts the full 500 ms.
  EXPECT_TRUE(held.back().read_until_closed(500ms, &closed).starts_with("HTTP/1.1 200"));
  // Sends nothing and must be closed within 5 s. That is less than the 10 s allowed for a head, so
  // the close comes from the connection limit and not from the head timeout.
  Tcp extra(port());
  (void)extra.read_until_closed(5s, &closed);
  EXPECT_TRUE(closed) << "a 65th connection was kept";
  held.pop_back();
  // The console has to notice the closed connection before its place is free; without the pause
  // the next request could arrive too early and be turned away.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(request(port(), "GET", "/style.css", {host(port())}).status, 200);

  // A head begun and never finished: closed after the 10 s limit, without an answer.
  held.clear();
  Tcp slow(port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1"));
  const auto start = std::chrono::steady_clock::now();
  // The 20 s window is longer than the console's own limit, so `closed` shows that the console
  // ended the wait.
  const std::string got = slow.read_until_closed(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  // The clock starts after the bytes were sent, so slightly less than 10 s may be measured; 9 s
  // leaves room for that and still rules out an early close.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(Console, TokenFileIsPrivateAndOnlyLoopbackIsServed) {
  const fs::path file = world_->home() / "tavro" / "var" / "console" / "token";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(blackbox::read_file(file), world_->console().token() + "\n");
  // Not on a terminal (here a file, under systemd the journal) the token is never printed: the
  // output says where it is.
  EXPECT_EQ(world_->console().out().find(world_->console().token()), std::string::npos);
  EXPECT_EQ(world_->console().err().find(world_->console().token()), std::string::npos);
  EXPECT_NE(world_->console().out().find("Token file: " + file.string() + "\n"), std::string::npos);

  // Every listening socket on the console's port is a loopback one.
  char port_hex[8];
  // The kernel tables print ports as four upper-case hexadecimal digits; 8080, for example,
  // appears as 1F90.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port());
  int listeners = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // 0A is the LISTEN state. Comparing the text from the colon on keeps the port from matching
      // digits of the address.
      if (state != "0A" || !local.ends_with(std::string(":") + port_hex)) continue;
      ++listeners;
      const std::string address = local.substr(0, local.find(':'));
      EXPECT_TRUE(address == "0100007F" || address == "00000000000000000000000001000000") << table << " " << local;
    }
  }
  // Without this the loop would also pass if it had matched no socket at all.
  EXPECT_GE(listeners, 1);
}

// Kills the shared service and does not start the world's own again, so Console tests that need it
// have to run before this one.
TEST_F(Console, AnswersAgainAfterTheServiceRestarts) {
  const std::string cookie = session_cookie();
  const std::vector<std::string> page = {host(port()), cookie, key_header()};
  // Makes sure that the console has already talked to the service before it disappears.
  ASSERT_EQ(request(port(), "POST", "/rpc", page, kCall).status, 200);
  // The kept connection dies with the old service; the next call must not fail for it.
  world_->daemon().kill();
  const Answer down = request(port(), "POST", "/rpc", page, kCall);
  EXPECT_EQ(down.status, 502);
  const json body = json::parse(down.body, nullptr, false);
  // The page can tell a stopped service from other failures by this field, since the status 502 is
  // also used for an answer that is too large.
  EXPECT_EQ(body.value("service_down", false), true) << down.body;
  EXPECT_EQ(body.value("socket_path", ""), world_->daemon().socket_path().string()) << down.body;
  EXPECT_NE(body["error"].value("message", "").find(world_->daemon().socket_path().string()), std::string::npos);

  // Fresh output files (a restart into the same ones could read the old "listening" line).
  blackbox::TempDir second_root, third_root;
  blackbox::DaemonOptions same_home;
  // The same HOME gives the new service the configuration the console already uses, while its
  // output goes to a separate directory.
  same_home.env["HOME"] = world_->home().string();
  blackbox::Daemon again(second_root.path(), same_home);
  ASSERT_TRUE(again.wait_listening()) << again.err();
  // Uses the cookie and key from before the restart: sessions live in the console and survive a
  // change of service.
  const Answer back = request(port(), "POST", "/rpc", page, kCall);
  ASSERT_EQ(back.status, 200) << back.body;
  again.kill();
  // This time no call is made between the kill and the new start. The console still believes in
  // its connection to `again`, so the next call must get past the dead connection and reach the
  // new service by itself.
  blackbox::Daemon third(third_root.path(), same_home);
  ASSERT_TRUE(third.wait_listening()) << third.err();
  const Answer after = request(port(), "POST", "/rpc", page, kCall);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, R"({"id":7,"jsonrpc":"2.0","result":["alpha","beta"]})");
}

TEST(ConsoleStart, FailuresAreReportedAndEndTheProcess) {
  blackbox::TempDir dir;
  const fs::path home = dir.path() / "home";
  // A port already taken on 127.0.0.1.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one; getsockname below tells which, and the
  // configuration then names it.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned taken_port = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  // The messages are compared in full. Error 98 is Linux's EADDRINUSE. Column 11 is the opening
  // quote in `ui_port = "x"`: seven characters of name, a space, the equals sign and another space
  // come before it.
  std::vector<Case> cases = {
      {"port in use", "ui_port = " + std::to_string(taken_port) + "\n",
       "Error: cannot listen on 127.0.0.1:" + std::to_string(taken_port) + ": Address already in use (os error 98)\n"},
      {"invalid configuration", "ui_port = \"x\"\n",
       "Error: cannot read the configuration " + (home / "tavro/cfg/tavro_roomwell.toml").string() +
           ": Configuration error: invalid type: expected an integer for `ui_port` at line 1, column 11\n"},
  };
  // A port held on [::1] by another program: "localhost" would reach it, so the console stops.
  const int taken6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  const int one = 1;
  ::setsockopt(taken6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // On a host without IPv6 one of these steps fails and the case is left out.
  if (taken6 >= 0 && ::bind(taken6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 && ::listen(taken6, 1) == 0) {
    socklen_t len6 = sizeof addr6;
    ::getsockname(taken6, reinterpret_cast<sockaddr*>(&addr6), &len6);
    const unsigned port6 = ntohs(addr6.sin6_port);
    cases.push_back({"port in use on ::1", "ui_port = " + std::to_string(port6) + "\n",
                     "Error: cannot listen on [::1]:" + std::to_string(port6) + ": Address already in use (os error 98)\n"});
  }
  // Both listeners stay open until the loop is over, since the ports must still be taken when the
  // console starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(home / "tavro" / "cfg");
    blackbox::write_file(home / "tavro" / "cfg" / "tavro_roomwell.toml", c.config);
    ConsoleProcess console(dir.path(), home);
    EXPECT_EQ(console.wait_exit(), 1);
    // Equality, not a search: nothing else may appear on standard error, and nothing at all on
    // standard output.
    EXPECT_EQ(console.err(), c.error);
    EXPECT_EQ(console.out(), "");
  }
  ::close(taken);
  if (taken6 >= 0) ::close(taken6);
}

// An answer over the console's 64 MiB forwarding limit is reported as what it is, not as a
// service that is down (the page would show the "service is down" banner).
TEST(ConsoleStart, AnAnswerOverTheLimitIsNotAServiceDown) {
  blackbox::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path socket = dir.path() / "svc.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the console can connect even if accept4 has not
  // been reached yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  // A service whose answer announces 65 MiB.
  std::thread service([listener] {
    // Serves a single connection and then ends, which lets join() below return.
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buffer[4096];
    (void)::recv(conn, buffer, sizeof buffer, 0);
    // 65 MiB is 68157440 bytes, above the limit of 67108864. Only the first byte of the body
    // follows, so the console has to decide by the announced length.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(65u * 1024 * 1024) + "\r\n\r\n[";
    (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    // Closing at once would look like a service that broke off in the middle of its answer, a
    // different failure. The 10 s bound keeps the thread from waiting forever.
    pollfd pfd{conn, POLLIN, 0};
    (void)::poll(&pfd, 1, 10000);  // until the console hangs up
    ::close(conn);
  });
  write_config(home, 0, socket);
  ConsoleProcess console(dir.path(), home);
  ASSERT_TRUE(console.wait_ready()) << console.err();
  const std::string h = host(console.port());
  const Answer session = request(console.port(), "POST", "/session", {h, "X-Tavro-Console: 1"},
                                 json{{"token", console.token()}}.dump());
  ASSERT_EQ(session.status, 200) << session.body;
  // Builds the cookie as session_cookie() does; this test runs its own console outside the fixture
  // and cannot use that helper.
  const std::string cookie = "Cookie: " + session.header("set-cookie").value_or("").substr(0, session.header("set-cookie").value_or("").find(';'));
  const std::string key = json::parse(session.body).value("session_key", std::string());
  const Answer a = request(console.port(), "POST", "/rpc", {h, cookie, "X-Tavro-Console: " + key}, kCall);
  service.join();
  ::close(listener);
  EXPECT_EQ(a.status, 502);
  const json body = json::parse(a.body, nullptr, false);
  EXPECT_EQ(body.value("/error/message"_json_pointer, std::string()), "the answer is larger than the console's 64 MiB limit")
      << a.body;
  // A stopped service also gives 502, so the absence of this field is what keeps the two cases
  // apart for the page.
  EXPECT_FALSE(body.contains("service_down")) << a.body;
}

// --help and --version answer on standard output and start nothing: no listener, no token file;
// any other argument is a usage error.
TEST(ConsoleStart, HelpVersionAndOtherArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "Usage: tavro-roomwell-console", ""},
      {"version", {"--version"}, 0, "tavro-roomwell-console 0.1.0\n", ""},
      {"unknown option", {"--port", "1"}, 2, "", "Run 'tavro-roomwell-console --help'"},
      {"argument", {"serve"}, 2, "", "unexpected argument 'serve'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blackbox::TempDir dir;
    const fs::path home = dir.path() / "home";
    // The directory must exist and start out empty for the check at the end of the loop to mean
    // anything.
    fs::create_directories(home);
    std::vector<std::string> argv{ROOMWELL_CONSOLE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A console that started serving instead of exiting would run into the 10 s limit.
    const blackbox::ProcessRun run = blackbox::run_process(argv, {"HOME=" + home.string()}, "", 10s);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    if (c.args[0] == "--help") {
      // The help text has to name the environment variables and the manual page, so renaming one
      // of them means changing this list too.
      for (const char* text : {"HOME", "TAVRO_SOCKET_DIR", "TAVRO_LOG", "man tavro-roomwell-console"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(fs::is_empty(home)) << "it wrote below HOME";
  }
}

// On a terminal, where only the operator reads it, the link carries the token.
TEST(ConsoleStart, OnATerminalTheLinkCarriesTheToken) {
  blackbox::TempDir dir;
  const fs::path home = dir.path() / "home";
  write_config(home, 0, dir.path() / "no-service.sock");
  int master = -1;
  // Both strings are built before the fork. The child then only passes pointers to execve and
  // allocates nothing, which would be risky after a fork in a program with threads.
  const std::string binary = ROOMWELL_CONSOLE_BINARY;
  const std::string home_env = "HOME=" + home.string();
  // The child gets the new pseudo-terminal as its standard input, output and error, so the console
  // sees a terminal there. The parent reads what it prints through `master`.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Stops at the line naming the token file. Nothing is read afterwards, so the link has to be in
  // `seen` by then.
  while (seen.find("Token file:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux, reading from the master side fails once the child has gone, so a console that
    // exits early ends the loop here.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  // The file ends the token with a newline, which is removed before the token is searched for in
  // the output.
  std::string token = blackbox::read_file(home / "tavro" / "var" / "console" / "token");
  if (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_EQ(token.size(), 64u) << seen;
  // The terminal turns each "\n" into "\r\n". Including it in the search proves that the link ends
  // right after the token.
  EXPECT_NE(seen.find("/#token=" + token + "\r\n"), std::string::npos) << seen;
}

}  // namespace
}  // namespace roomwell::console_test
