#pragma once
// The server side of one cleartext HTTP/2 connection, without I/O: the client's bytes go in,
// complete requests and the bytes to send come out. The connection code reads, writes and runs
// the handlers around it; tests feed it whole, one byte at a time or in any other split.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "roomwell/http/server.hpp"

struct nghttp2_session;

namespace roomwell::http::detail {

class Http2Session {
 public:
  explicit Http2Session(const ServerOptions& options);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Creates the library session and queues our SETTINGS. False (logged) when that fails; the
  // connection must then close.
  bool start();

  // Takes bytes the client sent (starting with its preface). False (logged) when the session is
  // unusable (a bad preface, flooding, out of memory): the connection must close. A protocol
  // error of the client instead queues a GOAWAY, logs it, and want_read() turns false.
  bool receive(const std::uint8_t* data, std::size_t size);

  // The next request whose stream the client has completed (or whose body is over the limit:
  // BodyStatus::TooLarge), in arrival order; false when there is none. While `max_streams`
  // handlers are in flight, further streams are refused (RST_STREAM REFUSED_STREAM) instead.
  // Every request handed out counts as in flight until answer() or abandon() for its id.
  bool next_request(std::int32_t& id, Request& request);

  // The handler's answer for `id`; dropped when the client has reset the stream meanwhile.
  // Never throws: when the answer cannot be queued, the stream is reset instead.
  void answer(std::int32_t id, Response response) noexcept;
  // The handler of `id` ended without an answer: the stream is reset (INTERNAL_ERROR).
  void abandon(std::int32_t id) noexcept;

  // Appends the frames ready to go to `out` until it holds at least `limit` bytes or nothing is
  // left. False (logged) on a session failure: the connection must close.
  bool send(std::string& out, std::size_t limit);

  // The stream `id` is still open: neither reset by the client nor answered to its end.
  bool stream_open(std::int32_t id) const { return streams_.count(id) != 0; }

  bool want_read() const;
  bool want_write() const;
  // Requests handed out and not yet answered or abandoned.
  unsigned in_flight() const { return in_flight_; }
  // Some stream the client opened has not yet had the end of its answer sent.
  bool awaiting_answers() const;

  // Logs ERROR "Connection error: " + reason, once per connection; later calls do nothing.
  void fail(std::string_view reason);

 private:
  struct Stream;
  struct Callbacks;
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };

  Stream* find(std::int32_t id);
  void queue(std::int32_t id, Stream& stream);
  void mark_too_large(std::int32_t id, Stream& stream);
  void submit_answer(std::int32_t id, Stream& stream, Response& response);

  ServerOptions options_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;  // completed streams not yet handed out, in arrival order
  std::size_t next_ready_ = 0;
  std::string last_library_error_;
  unsigned in_flight_ = 0;
  bool failed_ = false;
  // Declared last, so it goes first: nothing may call back into a half-destroyed session.
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
};

}  // namespace roomwell::http::detail
