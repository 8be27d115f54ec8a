// HTTP/1 details that need exact bytes on the wire: raw sockets, plus curl for keep-alive.
#include "roomwell/http/server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// Checks HTTP/1 behaviour at byte level: a test starts a server, or in one case serves one end of
// a socket pair, sends request text, then compares the answer, the state of the connection and the
// log. A connection counts as open when a second request on it is answered, and as closed when
// reading reaches its end. Log checks go through connection_errors, which keeps just the
// Error-level events among those found, so a LogCapture has to exist before the traffic it is
// meant to count.
std::vector<logging::CapturedEvent> connection_errors(const logging::LogCapture& capture) {
  std::vector<logging::CapturedEvent> errors;
  for (auto& event : capture.find("Connection error: ")) {
    if (event.level == logging::Level::Error) errors.push_back(event);
  }
  return errors;
}

// Encodes a body as HTTP/1.1 chunks with hexadecimal sizes and the closing zero chunk. For "hello"
// in chunks of 2 the pieces are "he", "ll" and "o", giving sizes 2, 2 and 1; an empty body gives
// the zero chunk alone. `chunk` must not be 0, or the loop would never advance.
std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Passes the same curl handle to each request, since curl keeps its open connection in the handle
// and can reuse it only from there.
TEST(Http1, KeepAliveReusesTheConnection) {
  TestServer server;
  CURL* curl = curl_easy_init();
  for (int i = 0; i < 3; ++i) {
    CurlRequest request;
    // The middle request is a POST with a body, so reuse is also shown after the server had to
    // read past body bytes to find the next request.
    request.method = i == 1 ? "POST" : "GET";
    if (i == 1) request.body = "x";
    CurlResponse response = curl_request(server.path(), request, curl);
    ASSERT_EQ(response.code, CURLE_OK) << response.error;
    EXPECT_EQ(response.status, 200);
    // The first request opens one connection; the two after it must open none.
    EXPECT_EQ(response.connects, i == 0 ? 1 : 0) << "request " << i;
  }
  curl_easy_cleanup(curl);
}

// All four requests go out in one send. The slow third one checks that the quick fourth does not
// overtake it, and "abc" runs straight into the next GET, so the server must take exactly 3 body
// bytes.
TEST(Http1, PipelinedRequestsAnsweredInOrder) {
  TestServer server;
  RawClient client(server.path());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(
      "GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /sleep/20 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo/4 HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/echo/1", ""}, {"/echo/2", "abc"}, {"/sleep/20", "slept"}, {"/echo/4", ""}};
  for (const auto& [target, body] : expected) {
    RawResponse response = parse_response(client.read_response());
    EXPECT_EQ(response.status, 200);
    // The echoed target tells which request this answer belongs to; status alone would not reveal
    // a swap.
    EXPECT_EQ(response.headers["x-target"], target);
    EXPECT_EQ(response.body, body);
  }
}

struct ConnectionCase {
  const char* name;
  std::string request;
  const char* connection_header;  // expected "connection" answer header, "" for none
  // Chooses the follow-up: true sends the same request again, false expects the end of the
  // connection.
  bool stays_open;
};

TEST(Http1, PersistenceFollowsVersionAndConnectionHeader) {
  const std::vector<ConnectionCase> cases = {
      {"http10_closes", "GET /echo HTTP/1.0\r\n\r\n", "close", false},
      {"http10_keep_alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"http11_persists", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"http11_close", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
  };
  TestServer server;
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, because two of them end with the server closing it.
    RawClient client(server.path());
    ASSERT_TRUE(client.send(c.request));
    RawResponse response = parse_response(client.read_response());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["connection"], c.connection_header);
    if (c.stays_open) {
      ASSERT_TRUE(client.send(c.request));
      EXPECT_EQ(parse_response(client.read_response()).status, 200);
    } else {
      std::string rest;
      EXPECT_TRUE(client.read_until_closed(&rest));
      // Nothing may follow the answer before the close, so a stray byte after the body fails here.
      EXPECT_EQ(rest, "");
    }
  }
}

struct BodyCase {
  const char* name;
  std::string request;
  int status;
  std::string body_status;
  std::string body;
  bool closes;
  // Number of Error events expected in the log. An oversized body closes the connection but logs
  // none; a malformed chunk closes it and logs one.
  std::size_t connection_errors;
};

// Runs bodies at and around the kSmallBody limit. A chunked body announces no total, so its excess
// shows up only while reading, whereas the content-length case can be refused from the header. The
// "zz" case fails because a chunk size must be hexadecimal.
TEST(Http1, RequestBodies) {
  const std::string exact(kSmallBody, 'e');
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::vector<BodyCase> cases = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200, "complete",
       "hello world", false, 0},
      {"chunked_with_trailer", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: 1\r\n\r\n", 200,
       "complete", "ok", false, 0},
      {"chunked_exactly_max", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(exact, 5000), 200, "complete",
       exact, false, 0},
      {"chunked_over_max", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(exact + "!", 5000), 413,
       "too-large", "too large", true, 0},
      {"length_over_max_refused_at_header",
       head + "Content-Length: " + std::to_string(kSmallBody + 1) + "\r\n\r\n" + exact + "!", 413, "too-large",
       "too large", true, 0},
      {"malformed_chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400, "read-error",
       "read error: bad chunk", true, 1},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it is destroyed after it, and made anew per case so that the
    // count below covers this request alone.
    logging::LogCapture capture;
    TestServer server;
    RawClient client(server.path());
    ASSERT_TRUE(client.send(c.request));
    RawResponse response = parse_response(client.read_response());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers["x-body-status"], c.body_status);
    EXPECT_EQ(response.body, c.body);
    if (c.closes) {
      EXPECT_EQ(response.headers["connection"], "close");
      EXPECT_TRUE(client.read_until_closed());
    } else {
      // A second request on the same connection shows that the first body was consumed to its end,
      // including the trailer and the final blank line; leftovers would be parsed as the start of
      // this request.
      ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(parse_response(client.read_response()).status, 200);
    }
    // Read without waiting, so an expected error must already be logged by the time the client has
    // seen the close.
    EXPECT_EQ(connection_errors(capture).size(), c.connection_errors);
  }
}

TEST(Http1, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server;
  RawClient client(server.path());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer is exactly 25 bytes: 21 for the status line text and 4 for the two line
  // ends. The body is held back until it has arrived, so a server that waited for the body first
  // would stall here.
  EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  const RawResponse response = parse_response(client.read_response());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
}

// The announced length is one byte over the limit and the body is never sent. The first answer
// read must already be the 413, so a 100 Continue ahead of it would fail the status check.
TEST(Http1, ExpectContinueWithOversizedLengthGetsTheFinalAnswerOnly) {
  TestServer server;
  RawClient client(server.path());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSmallBody + 1) +
                          "\r\nExpect: 100-continue\r\n\r\n"));
  const RawResponse response = parse_response(client.read_response());
  EXPECT_EQ(response.status, 413);
  EXPECT_TRUE(client.read_until_closed());
}

TEST(Http1, CurlWaitsForContinueOnLargeBodies) {
  // Uses default ServerOptions, as the body of 1536 * 1024 = 1572864 bytes has to be accepted in
  // full and echoed.
  TestServer server{ServerOptions{}};
  CurlRequest request;
  request.method = "POST";
  request.body = std::string(1536 * 1024, 'z');
  request.headers = {"Expect: 100-continue"};
  const CurlResponse response = curl_request(server.path(), request);
  ASSERT_EQ(response.code, CURLE_OK) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), request.body->size());
}

TEST(Http1, HeadSendsLengthWithoutBody) {
  TestServer server;
  RawClient client(server.path());
  ASSERT_TRUE(client.send("HEAD /big/100 HTTP/1.1\r\nHost: x\r\n\r\nGET /big/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // read_response would wait for 100 body bytes; the head must be followed directly by the next answer.
  std::string rest;
  // The third request asks for a close, which gives read_until_closed an end to reach; the two
  // before it leave the connection open.
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.read_until_closed(&rest));
  const std::size_t first_end = rest.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  // first_end points at the start of the blank line, so adding 4 keeps that line in the head and
  // makes the remainder start at the next answer.
  RawResponse head = parse_response(rest.substr(0, first_end + 4));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "100");
  EXPECT_TRUE(rest.substr(first_end + 4).starts_with("HTTP/1.1 200 OK\r\n"));
  // The GET of /big/3 does carry its body, three x's straight after its header block.
  EXPECT_NE(rest.find("\r\n\r\nxxx"), std::string::npos);
}

struct MalformedCase {
  const char* name;
  std::string request;
  int status;
  std::string reason;  // after "Connection error: "
};

// One server takes all the cases in turn, so each refusal must leave it able to serve the next
// client. The capture is renewed per case to count one error each time.
TEST(Http1, MalformedRequestsAreRefusedAndLoggedOnce) {
  // In the last case the first 18 bytes match the HTTP/2 preface and "XX" stands where "SM"
  // belongs. It must therefore be handled as HTTP/1 and refused for its version.
  const std::vector<MalformedCase> cases = {
      {"bad_request_line", "GET\r\n\r\n", 400, "bad method"},
      {"bad_header", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400, "bad field"},
      {"bad_version", "GET / HTTP/1.7\r\nHost: x\r\n\r\n", 400, "bad version"},
      {"missing_host", "GET / HTTP/1.1\r\n\r\n", 400, "missing Host header"},
      {"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "multiple Host headers"},
      {"length_and_chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "bad Transfer-Encoding"},
      {"headers_too_large", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n", 431,
       "header limit exceeded"},
      {"cut_off_preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 400, "bad version"},
  };
  TestServer server;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    logging::LogCapture capture;
    {
      RawClient client(server.path());
      ASSERT_TRUE(client.send(c.request));
      RawResponse response = parse_response(client.read_response());
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.headers["connection"], "close");
      EXPECT_TRUE(client.read_until_closed());
    }
    const auto errors = connection_errors(capture);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Connection error: " + c.reason);
    EXPECT_EQ(errors[0].target, logging::targets::kServer);
    // The next client is served.
    EXPECT_EQ(curl_request(server.path(), CurlRequest{}).status, 200);
  }
}

// A client that stops sending (shutdown of its sending side) in the middle of a request still
// gets its 400 and the close. The first cases end inside a prefix of the HTTP/2 preface, whose
// end of input is seen while the protocol is being told apart. Served on a socket pair in this
// thread, so the order of reads and of the client's shutdown is the same on every run.
TEST(Http1, InputEndingMidRequestIsAnsweredAndClosed) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    std::string sent;
    std::string reason;  // after "Connection error: "
  };
  // "partial message" is expected where the parser still needs input, such as 3 of 10 body bytes.
  // The complete PRI request line already shows its version, so that case fails on the version
  // instead.
  const std::vector<Case> cases = {
      {"preface_first_byte", "P", "partial message"},
      {"preface_prefix", "PRI * HTTP/2", "partial message"},
      {"preface_request_line", "PRI * HTTP/2.0\r\n", "bad version"},
      {"request_header", "GET /echo HTTP/1.1\r\nHost: x\r\n", "partial message"},
      {"request_body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "partial message"},
  };
  const auto handler = make_test_handler(std::make_shared<HandlerLog>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::LogCapture capture;
    asio::io_context io;
    asio::local::stream_protocol::socket client(io), server(io);
    asio::local::connect_pair(client, server);
    bool served = false;
    std::string received;
    // The completion callback sets `served` whether the coroutine returned or threw, so the flag
    // says only that serving has ended.
    asio::co_spawn(io, serve_connection(std::move(server), handler, TestServer::small_options()),
                   [&](std::exception_ptr) { served = true; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [write_ec, written] =
              co_await asio::async_write(client, asio::buffer(c.sent), asio::as_tuple(asio::use_awaitable));
          (void)written;
          EXPECT_FALSE(write_ec);
          // Goes to the back of the io_context's queue, so handlers that are already waiting run
          // before the shutdown, and the server can read the bytes before it meets the end of
          // input.
          co_await asio::post(io, asio::use_awaitable);
          // Shuts down the sending direction alone; the receiving one stays open for the 400.
          client.shutdown(asio::socket_base::shutdown_send);
          char buffer[4096];
          for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            received.append(buffer, n);
          }
        },
        asio::detached);
    // Drives both coroutines in this thread and returns early once neither has work left. The ten
    // seconds bound a connection that never ends, which the check of `served` then reports.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(served) << "the connection is still open";
    RawResponse response = parse_response(received);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers["connection"], "close");
    const auto errors = connection_errors(capture);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Connection error: " + c.reason);
  }
}

// Keeps two idle connections open, one without any bytes and one with 3 of 100 body bytes, while
// other clients are served over HTTP/1.1 and HTTP/2. The half-sent client stays connected until
// after the log check, so its broken request does not count there.
TEST(Http1, SilentAndHalfSentClientsHoldUpNobody) {
  logging::LogCapture capture;
  TestServer server;
  RawClient silent(server.path());
  RawClient half(server.path());
  ASSERT_TRUE(half.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  for (bool http2 : {false, true}) {
    CurlRequest request;
    request.http2 = http2;
    EXPECT_EQ(curl_request(server.path(), request).status, 200);
  }
  // A client that leaves before sending anything ends silently.
  silent.close();
  EXPECT_EQ(curl_request(server.path(), CurlRequest{}).status, 200);
  EXPECT_TRUE(connection_errors(capture).empty());
}

TEST(Http1, VanishingClientsEndOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string request;
    // Bytes to read before closing; 0 leaves right after the request is sent.
    std::size_t read_before_leaving;
  };
  // The last case reads 100 bytes of an 8388608-byte body, so the client leaves with most of the
  // answer still unread.
  const std::vector<Case> cases = {
      {"mid_request_header", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Part", 0},
      {"mid_request_body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789", 0},
      {"mid_response", "GET /big/8388608 HTTP/1.1\r\nHost: x\r\n\r\n", 100},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::LogCapture capture;
    {
      RawClient client(server.path());
      ASSERT_TRUE(client.send(c.request));
      if (c.read_before_leaving) {
        EXPECT_EQ(client.read_exact(c.read_before_leaving).size(), c.read_before_leaving);
      }
    }
    // Polls, because the departed client has no way to see when the server notices that it is
    // gone.
    EXPECT_TRUE(wait_until([&] { return connection_errors(capture).size() == 1; }));
    EXPECT_EQ(curl_request(server.path(), CurlRequest{}).status, 200);
    // Counts again after another request has been served, so a second error logged in the meantime
    // for the same lost client would show.
    EXPECT_EQ(connection_errors(capture).size(), 1u);
  }
}

}  // namespace
}  // namespace roomwell::http::test
