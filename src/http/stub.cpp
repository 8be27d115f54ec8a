// Placeholder until the HTTP layer lands.
#include "roomwell/http/server.hpp"
namespace roomwell::http {
// Completes on first resume without reading or writing; the socket, taken by value, closes when
// its parameter is destroyed.
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket, std::shared_ptr<const Handler>, ServerOptions) { co_return; }
Result<boost::asio::local::stream_protocol::acceptor, std::string> listen_unix(boost::asio::io_context&, const std::filesystem::path&) {
  return std::string("not implemented");
}
boost::asio::awaitable<std::string> accept_loop(boost::asio::local::stream_protocol::acceptor&, std::vector<boost::asio::io_context*>, std::shared_ptr<const Handler>, ServerOptions) {
  // The co_return makes this a coroutine, so the text arrives only once awaited.
  co_return std::string("not implemented");
}
}
