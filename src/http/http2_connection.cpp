#include "http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace roomwell::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 32 * 1024;
// The writer gathers frames up to about this size before it writes.
constexpr std::size_t kWriteBatch = 64 * 1024;
// After an early answer to an oversized body, a client that goes on sending this much more is
// told to stop (RST_STREAM NO_ERROR). Resetting right after the answer would make some clients
// (curl 7.88) drop the answer they have not yet read.
constexpr std::uint64_t kResetAfterAnswer = 1024 * 1024;
// Accounting overhead per header field, as in HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr std::size_t kHeaderFieldOverhead = 32;

struct Stream {
  Request request;
  std::size_t header_bytes = 0;
  bool headers_done = false;  // later header fields are trailers, which are ignored
  bool queued = false;        // listed for a handler start
  bool handler_started = false;
  bool head_request = false;
  bool too_large = false;
  bool answered = false;       // END_STREAM of the answer has been sent
  bool reset_sent = false;
  std::uint64_t excess_after_answer = 0;
  std::string response_body;  // served by the data provider
  std::size_t response_offset = 0;
};

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

bool lower_case(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies the pairs on submit; the casts only satisfy its non-const C interface.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(Socket socket, std::shared_ptr<const Handler> handler, const ServerOptions& options)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        options_(options),
        wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run(boost::beast::flat_buffer initial) {
    if (!start_session()) {
      close();
      co_return;
    }
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), [](std::exception_ptr) {});

    try {
      const auto first = initial.data();
      receive(static_cast<const uint8_t*>(first.data()), first.size());
      initial = {};
      co_await read_until_done();
    } catch (const std::exception& e) {
      // Only bad_alloc can get here; the writer and the handlers must not wait on a dead reader.
      fail(e.what());
      close();
    }
  }

 private:
  asio::awaitable<void> read_until_done() {
    std::vector<uint8_t> buffer(kReadSize);
    while (!closed_ && !reading_done_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (closed_) break;
      // A client that hangs up, even abruptly (a reset, because our last frames went unread),
      // ends the connection silently once every stream it started has its answer.
      if (ec == asio::error::eof || (ec == asio::error::connection_reset && !awaiting_answers())) {
        close();
        break;
      }
      if (ec) {
        fail(error_text(ec));
        close();
        break;
      }
      receive(buffer.data(), n);
    }
  }

  bool start_session() {
    nghttp2_session* raw = nullptr;
    if (callbacks() == nullptr || nghttp2_session_server_new(&raw, callbacks(), this) != 0) {
      fail("cannot create the HTTP/2 session");
      return false;
    }
    session_.reset(raw);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_streams}};
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, 1) != 0) {
      fail("cannot queue the HTTP/2 settings");
      return false;
    }
    return true;
  }

  void receive(const uint8_t* data, std::size_t size) {
    if (closed_ || size == 0) return;
    const auto consumed = nghttp2_session_mem_recv(session_.get(), data, size);
    if (consumed < 0) {
      // The session is unusable (bad preface, flooding, a failed callback): drop the connection.
      fail(nghttp2_strerror(static_cast<int>(consumed)));
      close();
      return;
    }
    start_ready_streams();
    if (!nghttp2_session_want_read(session_.get())) reading_done_ = true;
    wake_writer();
  }

  // Starts the handlers of the streams whose requests completed during the last mem_recv.
  // Done outside nghttp2's callbacks, since a handler may answer at once.
  void start_ready_streams() {
    if (ready_.empty()) return;
    starting_.swap(ready_);
    for (int32_t id : starting_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;  // reset before it could start
      Stream& stream = *it->second;
      if (in_flight_ >= options_.max_streams) {
        // Handlers of reset streams still run; refusing here bounds them (rapid reset).
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      stream.handler_started = true;
      ++in_flight_;
      asio::co_spawn(socket_.get_executor(), run_stream(shared_from_this(), id, std::move(stream.request)),
                     [](std::exception_ptr) {});
    }
    starting_.clear();
  }

  static asio::awaitable<void> run_stream(std::shared_ptr<Http2Connection> self, int32_t id, Request request) {
    bool counted = true;
    try {
      // call_handler's work, without its frame.
      Response response;
      try {
        Response answer = co_await (*self->handler_)(std::move(request));
        response = std::move(answer);
      } catch (const std::exception& e) {
        response = handler_failure(e.what());
      } catch (...) {
        response = handler_failure("unknown exception");
      }
      --self->in_flight_;
      counted = false;
      self->finish_stream(id, std::move(response));
    } catch (...) {
      // Only bad_alloc gets here (the handler's own exceptions are answered above).
      if (counted) --self->in_flight_;
      self->reset_stream(id);
    }
  }

  void reset_stream(int32_t id) noexcept {
    if (closed_ || !streams_.contains(id)) return;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
  }

  void finish_stream(int32_t id, Response response) {
    if (closed_) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // the client reset the stream meanwhile
    Stream& stream = *it->second;

    unsigned status = response.status;
    if (status < 200 || status > 999) status = 500;
    char status_text[4];
    std::to_chars(status_text, status_text + 3, status);
    char length_text[24];
    auto length_end = std::to_chars(length_text, length_text + sizeof length_text, response.body.size()).ptr;

    std::vector<nghttp2_nv> nva;
    std::vector<std::string> lowered;  // names a handler wrote with capitals; HTTP/2 wants lower case
    nva.reserve(response.headers.size() + 2);
    // Reserved up front: nva points into these strings. Most answers need none.
    const auto capitalised = std::count_if(response.headers.begin(), response.headers.end(),
                                           [](const auto& header) { return !lower_case(header.first); });
    if (capitalised > 0) lowered.reserve(static_cast<std::size_t>(capitalised));
    nva.push_back(make_nv(":status", std::string_view(status_text, 3)));
    for (const auto& [name, value] : response.headers) {
      if (is_server_managed_header(name)) continue;
      if (lower_case(name)) {
        nva.push_back(make_nv(name, value));
        continue;
      }
      std::string& low = lowered.emplace_back(name);
      std::transform(low.begin(), low.end(), low.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      nva.push_back(make_nv(low, value));
    }
    const bool body_allowed = status != 204 && status != 304;
    if (body_allowed) {
      nva.push_back(make_nv("content-length", std::string_view(length_text, length_end - length_text)));
    }

    nghttp2_data_provider provider{};
    const nghttp2_data_provider* provider_ptr = nullptr;
    if (body_allowed && !stream.head_request && !response.body.empty()) {
      stream.response_body = std::move(response.body);
      provider.source.ptr = &stream;
      provider.read_callback = &Http2Connection::read_body;
      provider_ptr = &provider;
    }
    nghttp2_submit_response(session_.get(), id, nva.data(), nva.size(), provider_ptr);
    wake_writer();
  }

  void wake_writer() { wake_.cancel(); }

  // Writes whatever the session has to send; ends the connection when the session is done.
  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
    try {
      co_await self->write_until_done();
    } catch (...) {
      self->fail("out of memory");
      self->close();
    }
  }

  asio::awaitable<void> write_until_done() {
    for (;;) {
      if (closed_) co_return;
      while (out_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
          fail(nghttp2_strerror(static_cast<int>(n)));
          close();
          co_return;
        }
        if (n == 0) break;
        // The data pointer is valid only until the next mem_send.
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out_.empty()) {
        const error_code ec = co_await write_all(socket_, asio::buffer(out_), {});
        out_.clear();
        if (closed_) co_return;
        if (ec) {
          // Trailing control frames (window updates after an early answer) may find the
          // client gone; that is only a failure while a stream still waits for its answer.
          const bool peer_left = ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
          if (!peer_left || awaiting_answers()) fail(error_text(ec));
          close();
          co_return;
        }
        continue;
      }
      const bool want_read = nghttp2_session_want_read(session_.get()) != 0;
      const bool want_write = nghttp2_session_want_write(session_.get()) != 0;
      if (reading_done_ || (!want_read && !want_write)) {
        close();
        co_return;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // a cancel is the wake-up signal
    }
  }

  void fail(std::string_view reason) {
    if (error_logged_) return;
    error_logged_ = true;
    log_connection_error(reason);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    wake_.cancel();
  }

  bool awaiting_answers() const {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return !entry.second->answered; });
  }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void queue(int32_t id, Stream& stream) {
    if (stream.queued) return;
    stream.queued = true;
    ready_.push_back(id);
  }

  void mark_too_large(int32_t id, Stream& stream) {
    stream.too_large = true;
    std::string().swap(stream.request.body);
    stream.request.body_status = BodyStatus::TooLarge;
    queue(id, stream);
  }

  // nghttp2 callbacks: each casts `user_data` back, catches everything and reports failure in
  // nghttp2's terms.

  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
      auto stream = std::make_unique<Stream>();
      stream->request.headers.reserve(8);  // room for a usual request's fields at once
      self(user_data).streams_.emplace(frame->hd.stream_id, std::move(stream));
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data, size_t name_len,
                       const uint8_t* value_data, size_t value_len, uint8_t, void* user_data) {
    Http2Connection& conn = self(user_data);
    Stream* stream = conn.find(frame->hd.stream_id);
    if (!stream || stream->headers_done) return 0;
    stream->header_bytes += name_len + value_len + kHeaderFieldOverhead;
    if (stream->header_bytes > conn.options_.max_header_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_len);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_len);
    try {
      Request& request = stream->request;
      if (name.starts_with(':')) {
        if (name == ":method") {
          request.method.assign(value);
          stream->head_request = value == "HEAD";
        } else if (name == ":path") {
          request.target.assign(value);
        }
        return 0;
      }
      if (name == "content-length") {
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size()) {
          if (length > conn.options_.max_body) {
            stream->too_large = true;  // answered as soon as the header block is complete
          } else {
            request.body.reserve(static_cast<std::size_t>(length));
          }
        }
      }
      request.headers.emplace_back(name, value);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Connection& conn = self(user_data);
    Stream* stream = conn.find(frame->hd.stream_id);
    if (!stream) return 0;
    try {
      if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done) {
        stream->headers_done = true;
        if (stream->too_large) conn.mark_too_large(frame->hd.stream_id, *stream);
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) conn.queue(frame->hd.stream_id, *stream);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data) {
    Http2Connection& conn = self(user_data);
    Stream* stream = conn.find(stream_id);
    if (!stream) return 0;
    try {
      if (stream->too_large) {
        if (stream->answered && !stream->reset_sent) {
          stream->excess_after_answer += len;
          if (stream->excess_after_answer > kResetAfterAnswer) {
            stream->reset_sent = true;
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
          }
        }
        return 0;
      }
      std::string& body = stream->request.body;
      if (body.size() + len > conn.options_.max_body) {
        conn.mark_too_large(stream_id, *stream);
        return 0;
      }
      body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& conn = self(user_data);
    try {
      if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        // The session ends for a protocol error of the client.
        std::string reason = conn.last_library_error_.empty()
                                 ? std::string(nghttp2_http2_strerror(frame->goaway.error_code))
                                 : conn.last_library_error_;
        conn.fail(reason);
        return 0;
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        if (Stream* stream = conn.find(frame->hd.stream_id)) stream->answered = true;
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    self(user_data).streams_.erase(stream_id);
    return 0;
  }

  static int on_error(nghttp2_session*, int, const char* message, size_t length, void* user_data) {
    try {
      self(user_data).last_library_error_.assign(message, length);
    } catch (...) {
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t left = stream.response_body.size() - stream.response_offset;
    const std::size_t n = std::min(left, length);
    std::memcpy(buf, stream.response_body.data() + stream.response_offset, n);
    stream.response_offset += n;
    if (stream.response_offset == stream.response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static const nghttp2_session_callbacks* callbacks() {
    struct Holder {
      nghttp2_session_callbacks* callbacks = nullptr;
      Holder() {
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        nghttp2_session_callbacks_set_error_callback2(callbacks, &on_error);
      }
    };
    static const Holder holder;  // shared read-only by every session; nghttp2 copies it
    return holder.callbacks;
  }

  Socket socket_;
  std::shared_ptr<const Handler> handler_;
  ServerOptions options_;
  asio::steady_timer wake_;  // the writer waits on it; cancel() wakes it
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> ready_;     // streams to start after the current mem_recv
  std::vector<int32_t> starting_;  // spare, so starting streams allocates nothing
  std::string out_;
  std::string last_library_error_;
  unsigned in_flight_ = 0;
  bool closed_ = false;
  bool reading_done_ = false;
  bool error_logged_ = false;
  // Declared last, so it goes first: nothing may call back into a half-destroyed connection.
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
};

}  // namespace

asio::awaitable<void> serve_http2(Socket socket, boost::beast::flat_buffer initial,
                                  std::shared_ptr<const Handler> handler, const ServerOptions& options) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(handler), options);
  co_await connection->run(std::move(initial));
}

}  // namespace roomwell::http::detail
