/*
 * Turns the bytes of one HTTP/2 connection into Requests, and the handlers' Responses into frames,
 * with nghttp2 doing the protocol work. receive() drives the callbacks, which fill a Stream per
 * request and list its id in ready_; next_request() hands the request out, answer() or abandon()
 * settles it, and send() collects the resulting frames. start() must succeed before bytes go in or
 * out. Nothing here takes a lock, so all calls for one session must be serialised. A stream can
 * close inside receive() or send(), so code that returns later with an id looks it up again and
 * accepts that it is gone.
 */
#include "http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "connection_common.hpp"

namespace roomwell::http::detail {

namespace {

// After an early answer to an oversized body, a client that goes on sending this much more is
// told to stop (RST_STREAM NO_ERROR). Resetting right after the answer would make some clients
// (curl 7.88) drop the answer they have not yet read.
constexpr std::uint64_t kResetAfterAnswer = 1024 * 1024;
// Accounting overhead per header field, as in HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr std::size_t kHeaderFieldOverhead = 32;

// Looks at ASCII capitals alone, so the result does not depend on the locale; an empty name counts
// as lower case.
bool lower_case(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The result borrows both strings: they must stay alive and unmoved until the submit call has
// returned.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies the pairs on submit; the casts only satisfy its non-const C interface.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// State of one request stream, from on_begin_headers to on_stream_close. It is held through a
// unique_ptr, so its address stays fixed while nghttp2 keeps a raw pointer to it for read_body.
struct Http2Session::Stream {
  Request request;
  // Running size of the header list, pseudo-header fields and per-field overhead included.
  std::size_t header_bytes = 0;
  bool headers_done = false;  // later header fields are trailers, which are ignored
  bool has_host = false;
  std::string authority;  // :authority, handed on as Host when the request has none (RFC 9113 8.3.1)
  bool queued = false;        // listed for a handler start
  // Kept apart from the request, because next_request() moves the request out before the answer
  // needs to know the method.
  bool head_request = false;
  bool too_large = false;
  bool headers_too_large = false;  // the header list is over max_header_bytes: answered 431
  bool answered = false;  // END_STREAM of the answer has been sent
  bool reset_sent = false;
  std::uint64_t excess_after_answer = 0;
  std::string response_body;  // served by the data provider
  std::size_t response_offset = 0;
};

// Defined here because the header only forward-declares nghttp2_session.
void Http2Session::SessionDeleter::operator()(nghttp2_session* session) const { nghttp2_session_del(session); }

// nghttp2 callbacks: each casts `user_data` back, catches everything and reports failure in
// nghttp2's terms.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers arrive as HEADERS too, but in another category; letting them through would build a
    // second Stream for an id already in use.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
      auto stream = std::make_unique<Stream>();
      stream->request.headers.reserve(8);  // room for a usual request's fields at once
      self(user_data).streams_.emplace(frame->hd.stream_id, std::move(stream));
      return 0;
    } catch (...) {
      // This code is fatal to the whole session: nghttp2_session_mem_recv returns an error and
      // receive() reports false.
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_data, size_t name_len,
                       const uint8_t* value_data, size_t value_len, uint8_t, void* user_data) {
    Http2Session& session = self(user_data);
    Stream* stream = session.find(frame->hd.stream_id);
    if (!stream || stream->headers_done) return 0;
    if (stream->headers_too_large) return 0;
    // A field "a: b" counts 1 + 1 + 32 = 34 bytes. With the default limit of 65536, 1927 such
    // fields fit (65518) and the next one brings 65552, which is over. The overhead keeps a flood
    // of tiny fields from passing as a small header list.
    stream->header_bytes += name_len + value_len + kHeaderFieldOverhead;
    if (stream->header_bytes > session.options_.max_header_bytes) {
      // Answered 431 at once, as HTTP/1 does: a client that goes on sending a huge block gets the
      // answer before nghttp2's own flood limit on CONTINUATION frames ends the connection. The
      // rest of the block, and any body, is dropped.
      stream->headers_too_large = true;
      // Set as well so that on_data_chunk discards any body of this stream.
      stream->too_large = true;
      // Swapping with an empty list frees the memory at once, where clear() would keep the
      // capacity until the stream closes.
      HeaderList().swap(stream->request.headers);
      try {
        Response refused;
        refused.status = 431;
        // Goes straight to nghttp2, past ready_ and next_request(), so this answer never counts in
        // in_flight_.
        session.submit_answer(frame->hd.stream_id, *stream, refused);
      } catch (...) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
      }
      return 0;
    }
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_len);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_len);
    try {
      Request& request = stream->request;
      // Pseudo-header fields are taken out here and do not appear in request.headers; one not
      // named below, such as :scheme, is dropped.
      if (name.starts_with(':')) {
        if (name == ":method") {
          request.method.assign(value);
          stream->head_request = value == "HEAD";
        } else if (name == ":path") {
          request.target.assign(value);
        } else if (name == ":authority") {
          stream->authority.assign(value);
        }
        return 0;
      }
      if (name == "host") stream->has_host = true;
      if (name == "content-length") {
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value must parse as a number. Anything else, including an overflow, has no
        // effect here, and the body is then judged by the bytes that arrive.
        if (ec == std::errc() && end == value.data() + value.size()) {
          if (length > session.options_.max_body) {
            stream->too_large = true;  // answered as soon as the header block is complete
          } else {
            // Reached only when the length is within max_body, so a client cannot make the server
            // reserve more than that by its claim alone.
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
    Http2Session& session = self(user_data);
    Stream* stream = session.find(frame->hd.stream_id);
    if (!stream) return 0;
    try {
      // Called once the header block is complete. The first HEADERS frame closes the request's
      // header list; a later one carries trailers and skips this step.
      if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done) {
        stream->headers_done = true;
        // Both protocols' handlers see the authority in one place, the Host header.
        if (!stream->has_host && !stream->authority.empty()) {
          stream->request.headers.emplace_back("host", std::move(stream->authority));
        }
        // Put off from on_header to here so that the handler receives the full header list with
        // its TooLarge request. It may start before the client has sent the body.
        if (stream->too_large && !stream->headers_too_large) session.mark_too_large(frame->hd.stream_id, *stream);
      }
      if (stream->headers_too_large) return 0;  // answered already; its handler never runs
      // END_STREAM can come on HEADERS (no body), on the last DATA frame or on trailers. For a
      // stream already queued as too large, queue() does nothing.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) session.queue(frame->hd.stream_id, *stream);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_data_chunk(nghttp2_session* raw, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data) {
    Http2Session& session = self(user_data);
    Stream* stream = session.find(stream_id);
    if (!stream) return 0;
    try {
      if (stream->too_large) {
        // Bytes count only once the end of the answer has gone out. In chunks of 16384 bytes, 64
        // make exactly 1048576, which is still allowed; the 65th triggers the reset. reset_sent
        // keeps further chunks from queuing another one.
        if (stream->answered && !stream->reset_sent) {
          stream->excess_after_answer += len;
          if (stream->excess_after_answer > kResetAfterAnswer) {
            stream->reset_sent = true;
            nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
          }
        }
        return 0;
      }
      std::string& body = stream->request.body;
      // Catches bodies that announced no usable content-length. A body of exactly max_body bytes
      // still passes.
      if (body.size() + len > session.options_.max_body) {
        session.mark_too_large(stream_id, *stream);
        return 0;
      }
      body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& session = self(user_data);
    try {
      // nghttp2 queues such a GOAWAY by itself on a protocol error. The text saved by on_error is
      // preferred, as it says more than the name of the error code.
      if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        // The session ends for a protocol error of the client.
        std::string reason = session.last_library_error_.empty()
                                 ? std::string(nghttp2_http2_strerror(frame->goaway.error_code))
                                 : session.last_library_error_;
        session.fail(reason);
        return 0;
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // Means that nghttp2 has put the final frame into the output, not that the client has
        // received it.
        if (Stream* stream = session.find(frame->hd.stream_id)) stream->answered = true;
      }
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    // Destroys the Stream, whichever side ended it. A handler may still be running for this id;
    // its answer() then finds nothing and is dropped.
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

  // Called while send() runs, once per DATA frame. A body of 40000 bytes asked for in pieces of
  // 16384 goes out as 16384, 16384 and 7232. EOF is set together with the last bytes, so no empty
  // frame has to follow.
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

  // Built on first use. If the allocation fails the pointer stays null, which start() turns into a
  // logged failure.
  static const nghttp2_session_callbacks* get() {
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
};

Http2Session::Http2Session(const ServerOptions& options) : options_(options) {}

Http2Session::~Http2Session() = default;

bool Http2Session::start() {
  nghttp2_session* raw = nullptr;
  const nghttp2_session_callbacks* callbacks = Callbacks::get();
  // nghttp2 keeps `this` as user_data for every callback, so the session object must stay at one
  // address.
  if (callbacks == nullptr || nghttp2_session_server_new(&raw, callbacks, this) != 0) {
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

bool Http2Session::receive(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  // The callbacks run inside this call, so requests may be ready when it returns. None of them
  // asks nghttp2 to pause, so a result that is not negative means all of the input was taken.
  const auto consumed = nghttp2_session_mem_recv(session_.get(), data, size);
  if (consumed < 0) {
    fail(nghttp2_strerror(static_cast<int>(consumed)));
    return false;
  }
  return true;
}

bool Http2Session::next_request(std::int32_t& id, Request& request) {
  while (next_ready_ < ready_.size()) {
    // next_ready_ is a cursor into ready_: entries before it are done with, and ids added between
    // calls wait behind it. The list is emptied when the cursor reaches its end.
    const std::int32_t candidate = ready_[next_ready_++];
    Stream* stream = find(candidate);
    if (!stream) continue;  // reset before it could start
    // With max_streams at 128, a client that opens 128 streams and resets them leaves 128 handlers
    // running; its next stream is refused until one of them returns.
    if (in_flight_ >= options_.max_streams) {
      // Handlers of reset streams still run; refusing here bounds them (rapid reset).
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, candidate, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    ++in_flight_;
    id = candidate;
    // Leaves the Stream without its request. Body bytes that still arrive for a stream handed out
    // early are dropped because too_large is set.
    request = std::move(stream->request);
    return true;
  }
  ready_.clear();
  next_ready_ = 0;
  return false;
}

void Http2Session::answer(std::int32_t id, Response response) noexcept {
  // Comes before the lookup: the handler has ended even if its stream is gone, and its slot must
  // be freed, or reset streams would use up max_streams for good.
  if (in_flight_ > 0) --in_flight_;
  Stream* stream = find(id);
  if (!stream) return;  // the client reset the stream meanwhile
  try {
    submit_answer(id, *stream, response);
  } catch (...) {
    // Only bad_alloc gets here.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::abandon(std::int32_t id) noexcept {
  if (in_flight_ > 0) --in_flight_;
  if (!find(id)) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Session::submit_answer(std::int32_t id, Stream& stream, Response& response) {
  unsigned status = response.status;
  // The final status must have three digits and not be an interim 1xx; 103 or 1000 is sent as 500.
  // This also guarantees that the three characters written below are enough.
  if (status < 200 || status > 999) status = 500;
  char status_text[4];
  std::to_chars(status_text, status_text + 3, status);
  char length_text[24];
  // Must be taken before the body is moved into the stream further down. The largest 64-bit size
  // has 20 digits, so 24 characters suffice.
  auto length_end = std::to_chars(length_text, length_text + sizeof length_text, response.body.size()).ptr;

  std::vector<nghttp2_nv> nva;
  std::vector<std::string> lowered;  // names a handler wrote with capitals; HTTP/2 wants lower case
  nva.reserve(response.headers.size() + 2);
  // Reserved up front: nva points into these strings. Most answers need none.
  const auto capitalised = std::count_if(response.headers.begin(), response.headers.end(),
                                         [](const auto& header) { return !lower_case(header.first); });
  // If the vector grew later, short strings would move with their characters inside them and leave
  // nva with dangling pointers. The count may include names the loop skips, so it is an upper
  // bound.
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
  // 204 and 304 go out without content-length or body. An answer to HEAD keeps the length of the
  // body it leaves out.
  if (body_allowed) {
    nva.push_back(make_nv("content-length", std::string_view(length_text, length_end - length_text)));
  }

  nghttp2_data_provider provider{};
  const nghttp2_data_provider* provider_ptr = nullptr;
  if (body_allowed && !stream.head_request && !response.body.empty()) {
    // nghttp2 reads the body later, during send(), when the Response no longer exists, so the
    // stream has to own it. Without a provider, END_STREAM goes on the HEADERS frame itself.
    stream.response_body = std::move(response.body);
    provider.source.ptr = &stream;
    provider.read_callback = &Callbacks::read_body;
    provider_ptr = &provider;
  }
  nghttp2_submit_response(session_.get(), id, nva.data(), nva.size(), provider_ptr);
}

bool Http2Session::send(std::string& out, std::size_t limit) {
  // The limit is checked before each piece, so it can be overshot by one: with a limit of 65536
  // and 60000 bytes gathered, a full DATA frame of 16384 + 9 bytes brings `out` to 76393.
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      fail(nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    // The data pointer is valid only until the next mem_send.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Names the last stream taken on, so the client knows which requests were not. The frame leaves
// with the next send(), and NO_ERROR keeps on_frame_send from logging it as a failure.
void Http2Session::go_away() {
  if (!session_) return;
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

// Like want_write(), needs a session that start() has created; there is no null check.
bool Http2Session::want_read() const { return nghttp2_session_want_read(session_.get()) != 0; }

bool Http2Session::want_write() const { return nghttp2_session_want_write(session_.get()) != 0; }

bool Http2Session::awaiting_answers() const {
  // A stream that is answered but still open, because the client has not finished its body, does
  // not count. With no streams the result is false.
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return !entry.second->answered; });
}

void Http2Session::fail(std::string_view reason) {
  // The first reason wins: a socket error that follows a logged protocol error adds no second
  // line. Closing the connection is left to the caller.
  if (failed_) return;
  failed_ = true;
  log_connection_error(reason);
}

Http2Session::Stream* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::queue(std::int32_t id, Stream& stream) {
  // A stream over the body limit gets here twice, from mark_too_large and again at END_STREAM; the
  // flag keeps its handler from running twice.
  if (stream.queued) return;
  stream.queued = true;
  ready_.push_back(id);
}

void Http2Session::mark_too_large(std::int32_t id, Stream& stream) {
  stream.too_large = true;
  // Frees the bytes gathered so far, and the handler is promised an empty body with TooLarge.
  std::string().swap(stream.request.body);
  stream.request.body_status = BodyStatus::TooLarge;
  queue(id, stream);
}

}  // namespace roomwell::http::detail
