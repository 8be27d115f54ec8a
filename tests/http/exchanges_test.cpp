// One table of exchanges, each written for HTTP/1.1 and for h2c, run over a socket pair through
// serve_connection fed whole, one byte per read and in random splits (fixed seeds); the h2c forms
// also go straight into the HTTP/2 session, without a socket. The client sends everything, then
// ends its input: every request completed before that must still be answered.
#include "http2_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "roomwell/logging/test_capture.hpp"
#include "test_support.hpp"

namespace roomwell::http::test {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using detail::Http2Session;

constexpr std::size_t kLimit = 64;  // the body limit of every exchange here

ServerOptions table_options() {
  ServerOptions options;
  options.max_body = kLimit;
  return options;
}

// --- the h2c client side: builds the bytes a client sends and reads the server's answer ------

struct H2Request {
  std::string method;
  std::string target;
  std::string body;
  bool with_length = false;
};

// One step of an h2c client: a request, a reset of the n-th request made so far, or raw bytes.
struct H2Step {
  std::optional<H2Request> request;
  int reset_request = -1;
  std::string raw;
};

class H2Peer {
 public:
  explicit H2Peer(const std::vector<H2Step>& steps) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Peer::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Peer::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Peer::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Peer::on_frame_recv);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // The library puts the client preface first by itself.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
    std::vector<int32_t> ids;
    for (const H2Step& step : steps) {
      if (step.request) ids.push_back(submit(*step.request));
      if (step.reset_request >= 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ids.at(static_cast<std::size_t>(step.reset_request)),
                                  NGHTTP2_CANCEL);
      }
      flush();
      bytes_ += step.raw;
    }
  }
  ~H2Peer() { nghttp2_session_del(session_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  const std::string& bytes() const { return bytes_; }

  // Reads what the server sent; one line per stream in id order, then GOAWAY if one came.
  std::string summary(const std::string& received) {
    const auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(received.data()),
                                            received.size());
    std::string out;
    if (n < 0) out = std::string("client could not read the answer: ") + nghttp2_strerror(static_cast<int>(n)) + "\n";
    for (const auto& [id, stream] : streams_) {
      out += std::to_string(id) + ": ";
      if (!stream.status.empty()) out += stream.status + " " + stream.body;
      if (stream.close_code) out += "closed " + std::string(nghttp2_http2_strerror(*stream.close_code));
      out += "\n";
    }
    if (goaway_) out += "goaway " + std::string(nghttp2_http2_strerror(*goaway_)) + "\n";
    return out;
  }

 private:
  struct Upload {
    std::string body;
    std::size_t offset = 0;
  };
  struct Seen {
    std::string status;
    std::string body;
    std::optional<uint32_t> close_code;  // set when closed with an error
  };

  int32_t submit(const H2Request& request) {
    const std::string scheme = "http", authority = "localhost";
    const std::string length = std::to_string(request.body.size());
    std::vector<nghttp2_nv> nva = {nv(":method", request.method), nv(":path", request.target), nv(":scheme", scheme),
                                   nv(":authority", authority)};
    if (request.with_length) nva.push_back(nv("content-length", length));
    nghttp2_data_provider provider{};
    const nghttp2_data_provider* with_body = nullptr;
    if (!request.body.empty()) {
      uploads_.push_back(std::make_unique<Upload>(Upload{request.body}));
      provider.source.ptr = uploads_.back().get();
      provider.read_callback = &H2Peer::read_upload;
      with_body = &provider;
    }
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body, nullptr);
    streams_[id];
    return id;
  }
  void flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      bytes_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  static nghttp2_nv nv(std::string_view name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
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
  static H2Peer& self(void* user) { return *static_cast<H2Peer*>(user); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self(user).streams_[frame->hd.stream_id].status.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    self(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    if (error_code != NGHTTP2_NO_ERROR) self(user).streams_[id].close_code = error_code;
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user).goaway_ = frame->goaway.error_code;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::string bytes_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<int32_t, Seen> streams_;
  std::optional<uint32_t> goaway_;
};

// The HTTP/1 answers in `received`, one line each: status and body.
std::string http1_summary(std::string_view received) {
  std::string out;
  while (!received.empty()) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return out + "unparsed: " + std::string(received) + "\n";
    const std::string head(received.substr(0, head_end));
    const std::string status = head.substr(9, 3);
    std::size_t length = 0;
    const auto at = head.find("\r\ncontent-length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 18));
    const std::string body(received.substr(head_end + 4, length));
    out += status + " " + body + "\n";
    received.remove_prefix(std::min(received.size(), head_end + 4 + length));
  }
  return out;
}

// --- the table ---------------------------------------------------------------------------

struct ExchangeRow {
  const char* name;
  std::string http1;           // the client's bytes
  std::string http1_answers;   // http1_summary of the answer
  std::string http1_logged;    // the one "Connection error: " reason, or "" for none
  std::vector<H2Step> h2;      // the h2c client's steps
  std::string h2_answers;      // H2Peer::summary of the answer
  std::string h2_logged;
};

H2Step request(std::string method, std::string target, std::string body = {}, bool with_length = false) {
  return H2Step{H2Request{std::move(method), std::move(target), std::move(body), with_length}, -1, {}};
}

std::vector<ExchangeRow> exchange_rows() {
  const std::string over(kLimit + 1, 'o');
  const std::string exact(kLimit, 'e');
  return {
      {"a_call",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "200 hello\n", "",
       {request("POST", "/echo", "hello", true)}, "1: 200 hello\n", ""},
      {"pipelined_calls",
       // The first handler is still running when the input ends.
       "GET /sleep/2 HTTP/1.1\r\nHost: x\r\n\r\nGET /big/3 HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + exact,
       "200 slept\n200 xxx\n200 two\n200 " + exact + "\n", "",
       {request("GET", "/sleep/2"), request("GET", "/big/3"), request("POST", "/echo", "two"),
        request("POST", "/echo", exact, true)},
       "1: 200 slept\n3: 200 xxx\n5: 200 two\n7: 200 " + exact + "\n", ""},
      {"a_bad_chunk",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 read error: bad chunk\n",
       "bad chunk",
       // A DATA frame on stream 0.
       {H2Step{std::nullopt, -1, std::string("\0\0\0\0\x01\0\0\0\0", 9)}}, "goaway PROTOCOL_ERROR\n",
       "PROTOCOL_ERROR"},
      {"a_preface_cut_short",
       "GET /echo HTTP/1.1\r\nHost: x\r\n", "400 \n", "partial message",
       // The h2c form sends the first half of the preface only.
       {}, "", "bad version"},
      {"a_reset_stream",
       // HTTP/1 has no resets: the nearest is a client that gives up inside a body it announced.
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\nabc",
       "100 \n400 read error: partial message\n", "partial message",
       {request("GET", "/gate"), H2Step{std::nullopt, 0, {}}, request("GET", "/echo")},
       "1: closed CANCEL\n3: 200 \n", ""},
      {"a_body_over_the_limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n" + over + "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "413 too large\n", "",
       {request("POST", "/echo", over, true), request("POST", "/echo", over, false), request("GET", "/echo")},
       "1: 413 too large\n3: 413 too large\n5: 200 \n", ""},
  };
}

// The client's h2c bytes of a row; the cut-short preface row sends half of the preface.
std::string h2_bytes(const ExchangeRow& row, H2Peer& peer) {
  if (std::string_view(row.name) == "a_preface_cut_short") return peer.bytes().substr(0, 16);
  return peer.bytes();
}

// --- splits --------------------------------------------------------------------------------

using Split = std::function<std::vector<std::string>(const std::string&)>;

std::vector<std::string> whole(const std::string& bytes) { return {bytes}; }

std::vector<std::string> byte_by_byte(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

Split random_split(unsigned seed) {
  return [seed](const std::string& bytes) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(1, 40);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(size(random), bytes.size() - at);
      pieces.push_back(bytes.substr(at, n));
      at += n;
    }
    return pieces;
  };
}

struct NamedSplit {
  std::string name;
  Split split;
};

std::vector<NamedSplit> splits() {
  std::vector<NamedSplit> all = {{"whole", whole}, {"byte_by_byte", byte_by_byte}};
  for (unsigned seed : {1u, 2u, 3u, 4u}) all.push_back({"random_seed_" + std::to_string(seed), random_split(seed)});
  return all;
}

// --- runners -------------------------------------------------------------------------------

struct Served {
  std::string received;
  bool ended = false;   // serve_connection returned and every coroutine of the connection finished
  std::string logged;   // the "Connection error: " reasons, one per line
};

std::string logged_reasons(logging::LogCapture& capture) {
  std::string out;
  for (const auto& event : capture.find("Connection error: ")) {
    out += event.message.substr(std::string_view("Connection error: ").size()) + "\n";
  }
  return out;
}

std::string expected_log(const std::string& reason) { return reason.empty() ? "" : reason + "\n"; }

// Sends each piece as one write and waits until the server has read it before the next, so the
// server's reads see the pieces apart; then opens the gates and ends the client's input.
asio::awaitable<void> send_pieces(Socket& client, std::vector<std::string> pieces, HandlerLog& log) {
  for (const std::string& piece : pieces) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;  // the server has closed
    // A Unix socket counts what the reader has not yet taken as its writer's output queue.
    // A server that has stopped reading for good ends the wait after a while.
    for (int turn = 0; turn < 100000; ++turn) {
      int unread = 0;
      if (::ioctl(client.native_handle(), SIOCOUTQ, &unread) != 0 || unread == 0) break;
      co_await asio::post(client.get_executor(), asio::use_awaitable);
    }
  }
  log.gates_open = true;
  for (asio::steady_timer* gate : std::vector<asio::steady_timer*>(log.gates)) gate->cancel();
  boost::system::error_code ec;
  client.shutdown(Socket::shutdown_send, ec);
}

asio::awaitable<void> read_all(Socket& client, std::string& received) {
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    received.append(buffer, n);
  }
}

Served serve_over_socket(std::vector<std::string> pieces) {
  logging::LogCapture capture;
  Served served;
  asio::io_context io;
  Socket client(io), server(io);
  asio::local::connect_pair(client, server);
  auto log = std::make_shared<HandlerLog>();
  bool returned = false;
  asio::co_spawn(io, serve_connection(std::move(server), make_test_handler(log), table_options()),
                 [&](std::exception_ptr) { returned = true; });
  asio::co_spawn(io, send_pieces(client, std::move(pieces), *log), asio::detached);
  asio::co_spawn(io, read_all(client, served.received), asio::detached);
  io.run_for(std::chrono::seconds(30));
  // Out of work: the reader saw the server close, and no handler or writer is left.
  served.ended = returned && io.stopped();
  served.logged = logged_reasons(capture);
  return served;
}

// What the test handler answers, for the session run without an io_context.
Response answer_now(const Request& request) {
  Response response;
  if (request.body_status == BodyStatus::TooLarge) {
    response.status = 413;
    response.body = "too large";
  } else if (request.target == "/gate") {
    response.body = "opened";
  } else if (request.target.starts_with("/sleep/")) {
    response.body = "slept";
  } else if (request.target.starts_with("/big/")) {
    response.body.assign(std::stoul(request.target.substr(5)), 'x');
  } else {
    response.body = request.body;
  }
  return response;
}

// Feeds the pieces to the session as a connection would, answering at once except at the gate
// and the sleeping route, whose answers wait until the input has ended.
Served serve_in_session(const std::vector<std::string>& pieces) {
  logging::LogCapture capture;
  Served served;
  Http2Session session(table_options());
  if (!session.start()) return served;
  std::vector<std::pair<int32_t, Request>> gated;
  bool usable = true;
  for (const std::string& piece : pieces) {
    if (!session.want_read()) break;
    usable = session.receive(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    if (!usable) break;
    int32_t id = 0;
    Request request;
    while (session.next_request(id, request)) {
      if (request.target == "/gate" || request.target.starts_with("/sleep/")) {
        gated.emplace_back(id, std::move(request));
      } else {
        session.answer(id, answer_now(request));
      }
    }
    if (!session.send(served.received, std::size_t(-1))) usable = false;
    if (!usable) break;
  }
  for (auto& [id, request] : gated) session.answer(id, answer_now(request));
  if (usable) usable = session.send(served.received, std::size_t(-1));
  served.ended = usable && session.in_flight() == 0 && !session.want_write();
  served.logged = logged_reasons(capture);
  return served;
}

TEST(Exchanges, Http1OverASocketInAnySplit) {
  for (const ExchangeRow& row : exchange_rows()) {
    for (const NamedSplit& split : splits()) {
      SCOPED_TRACE(std::string(row.name) + " fed " + split.name);
      const Served served = serve_over_socket(split.split(row.http1));
      EXPECT_TRUE(served.ended) << "the connection did not end after the client's input";
      EXPECT_EQ(http1_summary(served.received), row.http1_answers);
      EXPECT_EQ(served.logged, expected_log(row.http1_logged));
    }
  }
}

TEST(Exchanges, Http2OverASocketInAnySplit) {
  for (const ExchangeRow& row : exchange_rows()) {
    for (const NamedSplit& split : splits()) {
      SCOPED_TRACE(std::string(row.name) + " fed " + split.name);
      H2Peer peer(row.h2);
      const Served served = serve_over_socket(split.split(h2_bytes(row, peer)));
      EXPECT_TRUE(served.ended) << "the connection did not end after the client's input";
      if (std::string_view(row.name) == "a_preface_cut_short") {
        // Not the preface after all: the HTTP/1 side refuses it.
        EXPECT_EQ(http1_summary(served.received), "400 \n");
      } else {
        EXPECT_EQ(peer.summary(served.received), row.h2_answers);
      }
      EXPECT_EQ(served.logged, expected_log(row.h2_logged));
    }
  }
}

TEST(Exchanges, Http2SessionWithoutASocketInAnySplit) {
  for (const ExchangeRow& row : exchange_rows()) {
    // The session only ever sees a whole preface; telling the protocols apart is the socket's part.
    if (std::string_view(row.name) == "a_preface_cut_short") continue;
    for (const NamedSplit& split : splits()) {
      SCOPED_TRACE(std::string(row.name) + " fed " + split.name);
      H2Peer peer(row.h2);
      const Served served = serve_in_session(split.split(h2_bytes(row, peer)));
      EXPECT_TRUE(served.ended) << "answers left unsent";
      EXPECT_EQ(peer.summary(served.received), row.h2_answers);
      EXPECT_EQ(served.logged, expected_log(row.h2_logged));
    }
  }
}

}  // namespace
}  // namespace roomwell::http::test
