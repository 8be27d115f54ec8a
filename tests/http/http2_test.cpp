// h2c specifics: concurrent streams, resets while a handler runs, the in-flight cap, protocol errors.
#include "roomwell/http/server.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "roomwell/logging/test_capture.hpp"
#include "test_support.hpp"

namespace roomwell::http::test {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A client-mode nghttp2 session over a raw socket, for frames curl will not send on demand.
class H2Client {
 public:
  explicit H2Client(const std::string& path) : raw_(path) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_stream_close);
    // Header blocks beyond nghttp2's own 64 KiB sending limit must reach the server's limit.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  int32_t get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return submit("GET", path, headers, nullptr);
  }
  // A POST whose body goes out in DATA frames; `with_length` adds its content-length header.
  int32_t post(const std::string& path, std::string body, bool with_length) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (with_length) headers.emplace_back("content-length", std::to_string(body.size()));
    uploads_.push_back(std::make_unique<Upload>(Upload{std::move(body), 0}));
    nghttp2_data_provider provider{};
    provider.source.ptr = uploads_.back().get();
    provider.read_callback = &H2Client::read_upload;
    return submit("POST", path, headers, &provider);
  }
  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void ping() {
    pings_acked_before_ = pings_acked_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  }
  bool ping_acked() const { return pings_acked_ > pings_acked_before_; }
  // Ends the client's input (a half-close): answers may still come.
  void end_input() { ::shutdown(raw_.fd(), SHUT_WR); }
  // Opens a stream with its header block only; its request never completes.
  int32_t open_without_end(const std::string& path) {
    const std::string scheme = "http", authority = "localhost", method = "POST";
    std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                                   nv(":authority", authority)};
    return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(), nullptr);
  }
  // Reads and takes in what the server sends until it closes, sending nothing; false when it has
  // not closed within the timeout.
  bool server_closed() {
    for (int waited = 0; waited < 5000; waited += 10) {
      pollfd pfd{raw_.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(raw_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return true;
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
    }
    return false;
  }

  // Sends what the session has queued, then reads and feeds the answers until `done` holds.
  template <typename Done>
  bool pump_until(Done done, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (!flush()) return false;
      if (done()) return true;
      pollfd pfd{raw_.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(raw_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return done();
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)) < 0)
        return false;
    }
    return done();
  }

  std::map<int32_t, std::string> status;       // :status per stream
  std::map<int32_t, std::string> body;
  std::map<int32_t, uint32_t> closed;          // error code per closed stream
  std::map<int32_t, std::vector<std::string>> hosts;  // the Host values the handler saw (x-host)

 private:
  struct Upload {
    std::string body;
    std::size_t offset;
  };

  int32_t submit(const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const nghttp2_data_provider* provider) {
    const std::string scheme = "http", authority = "localhost";
    std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                                   nv(":authority", authority)};
    for (const auto& [name, value] : headers) nva.push_back(nv(name, value));
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), provider, nullptr);
  }
  static ssize_t read_upload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min(length, upload.body.size() - upload.offset);
    std::memcpy(buf, upload.body.data() + upload.offset, n);
    upload.offset += n;
    if (upload.offset == upload.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static nghttp2_nv nv(std::string_view name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!raw_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) return false;
    }
  }
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++self(user).pings_acked_;
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      self(user).status[frame->hd.stream_id] = v;
    } else if (n == "x-host") {
      self(user).hosts[frame->hd.stream_id].push_back(v);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    self(user).body[id].append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    self(user).closed[id] = error_code;
    return 0;
  }

  RawClient raw_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  nghttp2_session* session_ = nullptr;
  int pings_acked_ = 0;
  int pings_acked_before_ = 0;
};

// curl 7.88 cannot reuse a prior-knowledge connection over a Unix socket (every stream after the
// first fails with "Error in the HTTP2 framing layer", against nginx too), so streams share a
// connection only through the nghttp2 client here.
TEST(Http2, ManyConcurrentStreamsOnOneConnection) {
  constexpr int kStreams = 100;
  TestServer server;
  H2Client client(server.path());
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client.get("/gate"));
  // Every handler waits at the gate at once before any answer is released.
  ASSERT_TRUE(client.pump_until([&] { return server.log().started == kStreams; })) << server.log().started;
  EXPECT_TRUE(client.status.empty());
  server.open_gates();
  ASSERT_TRUE(client.pump_until([&] { return client.closed.size() == ids.size(); }));
  for (int32_t id : ids) {
    EXPECT_EQ(client.status[id], "200") << id;
    EXPECT_EQ(client.body[id], "opened") << id;
    EXPECT_EQ(client.closed[id], static_cast<uint32_t>(NGHTTP2_NO_ERROR)) << id;
  }
}

// The handler finds the authority where HTTP/1.1 puts it: :authority becomes Host unless the
// request carries a Host of its own (the client sends :authority "localhost").
TEST(Http2, AuthorityIsTheHostHeaderUnlessOneIsSent) {
  TestServer server;
  H2Client client(server.path());
  const int32_t plain = client.get("/");
  const int32_t own = client.get("/", {{"host", "example.test:8080"}});
  ASSERT_TRUE(client.pump_until([&] { return client.closed.size() == 2; }));
  EXPECT_EQ(client.hosts[plain], std::vector<std::string>{"localhost"});
  EXPECT_EQ(client.hosts[own], std::vector<std::string>{"example.test:8080"});
}

TEST(Http2, ResetWhileTheHandlerRunsLeavesTheConnectionUsable) {
  TestServer server;
  H2Client client(server.path());
  const int32_t waiting = client.get("/gate");
  ASSERT_TRUE(client.pump_until([&] { return server.log().started == 1; }));
  client.reset(waiting);
  client.ping();
  ASSERT_TRUE(client.pump_until([&] { return client.ping_acked(); }));
  server.open_gates();
  ASSERT_TRUE(wait_until([&] { return server.log().finished == 1; }));

  const int32_t next = client.get("/echo");
  ASSERT_TRUE(client.pump_until([&] { return client.closed.contains(next); }));
  EXPECT_EQ(client.status[next], "200");
  EXPECT_FALSE(client.status.contains(waiting));
}

// A client that ends its input after its requests still gets every answer, however long the
// handlers take; a stream left incomplete is not waited for. Then the server closes.
TEST(Http2, AnswersWhatCameBeforeTheEndOfInputThenCloses) {
  logging::LogCapture capture;
  TestServer server;
  H2Client client(server.path());
  const int32_t slow = client.get("/sleep/200");
  const int32_t echo = client.post("/echo", "abc", true);
  const int32_t unfinished = client.open_without_end("/echo");
  ASSERT_TRUE(client.pump_until([] { return true; }));  // sends them
  client.end_input();
  ASSERT_TRUE(client.server_closed());
  EXPECT_EQ(client.status[slow], "200");
  EXPECT_EQ(client.body[slow], "slept");
  EXPECT_EQ(client.status[echo], "200");
  EXPECT_EQ(client.body[echo], "abc");
  EXPECT_FALSE(client.status.contains(unfinished));
  EXPECT_EQ(server.log().started, 2);
  EXPECT_TRUE(capture.find("Connection error: ").empty());
}

TEST(Http2, HandlersOfResetStreamsCountAgainstTheCap) {
  ServerOptions options = TestServer::small_options();
  options.max_streams = 8;
  TestServer server(options);
  H2Client client(server.path());
  std::vector<int32_t> first;
  for (unsigned i = 0; i < options.max_streams; ++i) first.push_back(client.get("/gate"));
  ASSERT_TRUE(client.pump_until([&] { return server.log().started == 8; }));
  for (int32_t id : first) client.reset(id);
  client.ping();
  ASSERT_TRUE(client.pump_until([&] { return client.ping_acked(); }));

  // Their handlers still run, so new streams are refused rather than piling up.
  std::vector<int32_t> refused;
  for (int i = 0; i < 3; ++i) refused.push_back(client.get("/echo"));
  ASSERT_TRUE(client.pump_until([&] { return client.closed.size() == first.size() + refused.size(); }));
  for (int32_t id : refused) EXPECT_EQ(client.closed[id], static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(server.log().started, 8);

  server.open_gates();
  ASSERT_TRUE(wait_until([&] { return server.log().finished == 8; }));
  const int32_t later = client.get("/echo");
  ASSERT_TRUE(client.pump_until([&] { return client.closed.contains(later); }));
  EXPECT_EQ(client.status[later], "200");
}

TEST(Http2, BodiesWithoutLengthAreLimitedWhileReading) {
  struct Case {
    const char* name;
    std::size_t size;
    bool with_length;
    const char* status;
    std::string body;
  };
  const std::string exact(kSmallBody, 'q');
  const Case cases[] = {
      {"exactly_max_unannounced", kSmallBody, false, "200", exact},
      {"over_max_unannounced", kSmallBody + 1, false, "413", "too large"},
      {"far_over_max_unannounced", 3 * 1024 * 1024, false, "413", "too large"},
      {"over_max_announced", kSmallBody + 1, true, "413", "too large"},
  };
  TestServer server;
  H2Client client(server.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = client.post("/echo", std::string(c.size, 'q'), c.with_length);
    ASSERT_TRUE(client.pump_until([&] { return client.closed.contains(id); }));
    EXPECT_EQ(client.status[id], c.status);
    EXPECT_EQ(client.body[id], c.body);
  }
  // The connection outlives every oversized stream.
  const int32_t next = client.get("/echo");
  ASSERT_TRUE(client.pump_until([&] { return client.closed.contains(next); }));
  EXPECT_EQ(client.status[next], "200");
}

// As on HTTP/1.1: 431 on that stream, no handler, and the connection goes on; a body that
// follows the oversized block is dropped.
TEST(Http2, OversizedHeaderListIsAnswered431OnThatStreamOnly) {
  TestServer server;
  H2Client client(server.path());
  const std::vector<std::pair<std::string, std::string>> big_headers = {{"x-big", std::string(40 * 1024, 'h')},
                                                                        {"x-big2", std::string(40 * 1024, 'h')}};
  const int32_t big = client.get("/echo", big_headers);
  const int32_t next = client.get("/echo");
  ASSERT_TRUE(client.pump_until([&] { return client.closed.contains(big) && client.closed.contains(next); }));
  EXPECT_EQ(client.status[big], "431");
  EXPECT_EQ(client.closed[big], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.status[next], "200");
  EXPECT_EQ(server.log().started, 1);
}

TEST(Http2, ProtocolErrorIsLoggedOnceAndEndsOnlyThatConnection) {
  logging::LogCapture capture;
  TestServer server;
  {
    RawClient client(server.path());
    // The preface, then a DATA frame on stream 0 instead of SETTINGS.
    ASSERT_TRUE(client.send(std::string(kPreface) + std::string("\0\0\0\0\0\0\0\0\0", 9)));
    EXPECT_TRUE(client.read_until_closed());
  }
  EXPECT_TRUE(wait_until([&] { return !capture.find("Connection error: ").empty(); }));
  CurlRequest request;
  request.http2 = true;
  EXPECT_EQ(curl_request(server.path(), request).status, 200);
  const auto errors = capture.find("Connection error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Error);
  EXPECT_GT(errors[0].message.size(), std::string("Connection error: ").size());
}

TEST(Http2, ClientVanishingMidAnswerHarmsNobody) {
  TestServer server;
  {
    H2Client client(server.path());
    const int32_t id = client.get("/big/8388608");
    ASSERT_TRUE(client.pump_until([&] { return !client.body[id].empty(); }));
  }
  {
    H2Client client(server.path());
    client.get("/gate");
    ASSERT_TRUE(client.pump_until([&] { return server.log().started == 2; }));
  }
  server.open_gates();
  ASSERT_TRUE(wait_until([&] { return server.log().finished == 2; }));
  CurlRequest request;
  request.http2 = true;
  EXPECT_EQ(curl_request(server.path(), request).status, 200);
}

}  // namespace
}  // namespace roomwell::http::test
