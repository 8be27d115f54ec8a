// HTTP/1.x and HTTP/2 connection serving: client bytes in over a socket pair, answers read and
// dropped.
//
// Input: a mode byte, then the bytes the client sends. Mode bit 0 prepends the HTTP/2 client
// preface; bits 1-2 choose how the bytes are cut into writes (0: one write, 1: one byte per
// write, 2: (bits 3-7 + 1) bytes per write, 3: 61 times that); the client yields between writes
// so the server sees the pieces apart, then shuts down its sending side.
//
// The handler echoes the body (413 / 400 when it was too large / unreadable), answers 204 on
// "/204", throws on "/throw", sends 100000 bytes on "/big" and yields to the scheduler a few
// times before answering on "/wait". Small limits (4 KiB body,
// 2 KiB header, 4 streams) keep every limit within reach.
//
// Checked (by the sanitizers and here): no crash or leak, and the connection ends by itself
// once the client has sent everything: every coroutine of the connection finishes, the socket
// is closed.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.hpp"
#include "roomwell/http/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace roomwell::http;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<Response> answer(Request request) {
  if (request.target.starts_with("/throw")) throw std::runtime_error("handler failure");
  if (request.target.starts_with("/wait")) {
    // Suspends a few times, so HTTP/2 streams overlap and resets, GOAWAY or the end of input
    // can arrive while handlers run.
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) co_await asio::post(executor, asio::use_awaitable);
  }
  Response response;
  response.headers = {{"content-type", "text/plain"}, {"X-Echo-Method", request.method}};
  if (request.target == "/204") {
    response.status = 204;
  } else if (request.target.starts_with("/big")) {
    response.body.assign(100000, 'x');
  } else if (request.body_status == BodyStatus::TooLarge) {
    response.status = 413;
  } else if (request.body_status == BodyStatus::ReadError) {
    response.status = 400;
    response.body = request.body_error;
  } else {
    response.body = std::move(request.body);
  }
  co_return response;
}

const std::shared_ptr<const Handler>& handler() {
  static const auto h = std::make_shared<const Handler>(&answer);
  return h;
}

asio::awaitable<void> send_all(Socket& client, std::string bytes, std::size_t piece) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    auto [ec, written] = co_await asio::async_write(client, asio::buffer(rest.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the server has ended the connection
    rest.remove_prefix(written);
    // Let the server read this piece before the next one arrives.
    co_await asio::post(client.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ec;
  client.shutdown(Socket::shutdown_send, ec);
}

asio::awaitable<void> read_all(Socket& client) {
  std::array<char, 65536> sink;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

std::size_t piece_size(std::uint8_t mode, std::size_t total) {
  const std::size_t param = static_cast<std::size_t>(mode >> 3) + 1;
  switch ((mode >> 1) & 3) {
    case 1: return 1;
    case 2: return param;
    case 3: return param * 61;
    default: return total == 0 ? 1 : total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a closed peer must fail, not end the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string bytes;
  if (mode & 1) bytes = kPreface;
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

  // One io_context for the whole run: making one per input costs more than most inputs.
  static asio::io_context io;
  io.restart();
  Socket client(io);
  Socket server(io);
  asio::local::connect_pair(client, server);

  ServerOptions options;
  options.max_body = 4096;
  options.max_header_bytes = 2048;
  options.max_streams = 4;

  bool served = false;
  bool sent = false;
  bool read = false;
  asio::co_spawn(io, serve_connection(std::move(server), handler(), options), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);  // serve_connection never throws
    served = true;
  });
  const std::size_t piece = piece_size(mode, bytes.size());
  asio::co_spawn(io, send_all(client, std::move(bytes), piece), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    sent = true;
  });
  asio::co_spawn(io, read_all(client), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    read = true;
  });
  // A backstop beyond libFuzzer's -timeout (which reports a real hang first) and beyond a stall
  // of a loaded machine; no connection here needs more than the 1 s drain.
  io.run_for(std::chrono::seconds(30));
  // Out of work means every coroutine of the connection, including HTTP/2 stream handlers and
  // the writer, has finished; the reader saw the socket closed.
  const std::string state = std::string("served ") + (served ? "yes" : "no") + ", sent " + (sent ? "yes" : "no") +
                            ", closed seen by the client " + (read ? "yes" : "no");
  FUZZ_CHECK_MSG(io.stopped(), "the connection did not end after the client finished sending: " + state);
  FUZZ_CHECK_MSG(served && sent && read, state);
  return 0;
}
