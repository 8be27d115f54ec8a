/*
 * Gives the robustness tests their probes of the host and of the daemon's process, JSON-RPC calls
 * over the daemon's Unix socket, and peers that behave in ways a normal client or homeserver would
 * not. StallingClient sends and never reads. Http2Client touches no socket: submit() queues a
 * request, output() hands out the bytes to send, and input() takes received bytes, whose callbacks
 * fill the state that stream() and goaway() show. RawHomeserver answers from a thread of its own,
 * which its destructor stops through a flag and a pipe.
 */
#include "support.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace roomwell::robust {

using nlohmann::json;

// Lifts the soft limit to the hard one, which needs no privilege. The limit is read again
// afterwards, so the result is what is really in force even if the change was refused; 0 means it
// could not be read at all.
std::uint64_t raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Tries out the same steps the launcher takes for its read-only directories, once per process, and
// keeps the result. Any failure on the way, a failed fork included, gives false.
bool can_mount_read_only() {
  static const bool able = [] {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/rwro.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    const std::string dir = pattern;
    const pid_t child = ::fork();
    if (child == 0) {
      // The child alone enters the new namespace; its mounts vanish with it.
      const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      // Root may write anywhere, but not to a read-only mount.
      const bool refused = ok && ::open((dir + "/probe").c_str(), O_WRONLY | O_CREAT, 0600) < 0 && errno == EROFS;
      ::_exit(refused ? 0 : 1);
    }
    int status = 1;
    if (child > 0) {
      // A signal can interrupt the wait; giving up then would leave the child unreaped and its
      // result unknown.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::rmdir(dir.c_str());
    // The exit status means something only after a normal exit, so a child killed by a signal
    // counts as unable.
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return able;
}

// Weak declarations without a definition link all the same and have a null address, so the program
// builds with or without the sanitizer's runtime and can ask which it is.
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss_abort();
extern "C" __attribute__((weak)) void __ubsan_handle_dynamic_type_cache_miss();

bool built_with_ubsan() {
  return &__ubsan_handle_dynamic_type_cache_miss_abort != nullptr || &__ubsan_handle_dynamic_type_cache_miss != nullptr;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as `VmRSS:   12345 kB` the six characters of the label are skipped, and
    // strtol passes over the blanks and stops before the unit, giving 12345. A process that is
    // gone gives 0.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool health_ok(const fs::path& socket, Protocol protocol) {
  const HttpResponse r = blackbox::http_get(socket, "/health", protocol);
  return r.status == 200 && r.body == kHealthBody;
}

// The type checks come first because the const operator[] must not be used on a missing key. A
// body that failed to parse is no object and gives an empty message.
std::string RpcAnswer::error_message() const {
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return {};
  return body["error"].value("message", std::string());
}

// Returns 0 both when there is no error object and when the error has no code.
int RpcAnswer::error_code() const {
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return 0;
  return body["error"].value("code", 0);
}

RpcAnswer rpc_call(const fs::path& socket, const std::string& method, const json& params, Protocol protocol) {
  json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  // A null value leaves the member out of the call altogether, which is not the same as sending
  // `"params": null`.
  if (!params.is_null()) call["params"] = params;
  RpcAnswer answer;
  answer.http = blackbox::rpc_post(socket, call.dump(), protocol);
  // Does not throw on a malformed body; the raw text stays available in `http` for the failure
  // message.
  answer.body = json::parse(answer.http.body, nullptr, false);
  return answer;
}

std::string profile_text(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& registration_token) {
  // TOML basic strings: the markers and URLs used here need no escapes.
  std::string text = "server_url = \"" + url + "\"\nusername = \"" + user + "\"\npassword = \"" + password + "\"\n";
  // An empty token leaves the key out of the profile instead of writing an empty value.
  if (!registration_token.empty()) text += "registration_token = \"" + registration_token + "\"\n";
  return text;
}

// ---------------------------------------------------------------------------------------------

StallingClient::StallingClient(const fs::path& socket) {
  // Non-blocking, so that send_for can keep to its time limit when the daemon stops reading.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path needs room for its closing NUL: with the 108 bytes Linux gives sun_path, 107
  // characters are the most that fit. On failure the constructor does not throw but leaves fd_ at
  // -1.
  if (fd_ < 0 || path.size() >= sizeof addr.sun_path) {
    close();
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A Unix-socket connect completes at once or fails (EAGAIN: the backlog is full).
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

StallingClient::~StallingClient() { close(); }

void StallingClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing; the old number may by then belong
  // to another descriptor.
  fd_ = -1;
}

// Returns how many bytes the kernel accepted, which falls short of the whole when the peer stops
// reading until the limit passes or the connection breaks. Without a connection it returns 0.
std::size_t StallingClient::send_for(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Sleeps until there is room or the time is up. The result can be ignored, because the loop
    // tries to send again and works out the time left anew.
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  return sent;
}

// ---------------------------------------------------------------------------------------------

struct Http2Client::Impl {
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  std::map<std::int32_t, std::string> bodies_to_send;
  std::map<std::int32_t, std::size_t> sent_offsets;
  bool goaway = false;

  // The pointer given to nghttp2 when the session was made; the callbacks have no other way to
  // their client.
  static Impl& self(void* user) { return *static_cast<Impl*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_len,
                       const uint8_t* value, size_t value_len, uint8_t, void* user) {
    // Other headers are dropped. A later `:status` on the same stream replaces an earlier one, so
    // a final status wins over an interim 1xx.
    if (std::string_view(reinterpret_cast<const char*>(name), name_len) == ":status") {
      self(user).streams[frame->hd.stream_id].status =
          std::atoi(std::string(reinterpret_cast<const char*>(value), value_len).c_str());
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    self(user).streams[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    Stream& s = self(user).streams[id];
    s.closed = true;
    // The HTTP/2 error code, 0 when the stream ended normally.
    s.reset = error_code;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user).goaway = true;
    return 0;
  }
  // Called again until it sets the end flag. With a 20,000-byte body and room for 16,384, the
  // first call copies 16,384 bytes and the second the other 3,616 and ends the stream; an empty
  // body ends it at once.
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    Impl& impl = self(user);
    const std::string& body = impl.bodies_to_send[id];
    std::size_t& offset = impl.sent_offsets[id];
    const std::size_t n = std::min(length, body.size() - offset);
    std::memcpy(buf, body.data() + offset, n);
    offset += n;
    if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Http2Client::Http2Client(std::uint32_t initial_window) : impl_(std::make_unique<Impl>()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Room for the oversized header blocks some tests send on purpose.
  nghttp2_option_set_max_send_header_block_length(option, 4u << 20);
  // The session keeps its own copy of the callbacks and options, so both can be freed right after,
  // also when creation fails.
  const int rc = nghttp2_session_client_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rc != 0) throw std::runtime_error("nghttp2_session_client_new2 failed");
  // Sets how much body the peer may send on a stream before it must wait for a window update. This
  // only queues the frame; it leaves with the first output().
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, 1);
}

Http2Client::~Http2Client() { nghttp2_session_del(impl_->session); }

std::int32_t Http2Client::submit(const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::optional<std::string>& body) {
  // HTTP/2 requires the pseudo-headers to stand before all ordinary ones.
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : all) {
    // These entries point into the strings of `all`. Without the no-copy flags nghttp2 copies them
    // during the submit, so `all` may go when this method returns.
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_body;
  const std::int32_t id =
      nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
  if (id > 0) {
    // Makes the entry right away, so stream() finds it before any answer has arrived. Storing the
    // body after the submit is in time, since nghttp2 reads it no earlier than in output().
    impl_->streams[id];
    if (body) impl_->bodies_to_send[id] = *body;
  }
  return id;
}

std::string Http2Client::output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    // The bytes stay valid only until the next call, hence the copy. Zero means nothing is left to
    // send.
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

// Processing input can queue replies such as a settings acknowledgement, so callers should send
// output() afterwards. False means the session failed.
bool Http2Client::input(std::string_view bytes) {
  const ssize_t n =
      nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return n >= 0;
}

const Http2Client::Stream* Http2Client::stream(std::int32_t id) const {
  auto it = impl_->streams.find(id);
  // Map entries do not move, so the pointer stays good while the client lives, and later input
  // shows through it.
  return it == impl_->streams.end() ? nullptr : &it->second;
}

bool Http2Client::goaway() const { return impl_->goaway; }

// ---------------------------------------------------------------------------------------------

RawHomeserver::RawHomeserver(Mode mode, std::chrono::milliseconds interval, std::size_t promised)
    : mode_(mode), interval_(interval), promised_(promised) {
  // The port is left at 0, so the kernel picks a free one and getsockname reports which.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("RawHomeserver: no loopback listener");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the listener, the pipe and the port are ready for it.
  thread_ = std::thread([this] { run(); });
}

RawHomeserver::~RawHomeserver() {
  // Set before the pipe is written, so the thread finds it when the byte wakes it from poll.
  stopping_ = true;
  (void)::write(wake_[1], "x", 1);
  // The descriptors may be closed only after this, as the thread uses them until it ends.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawHomeserver::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// One thread serves every connection: it polls the listener, the wake-up pipe and the clients,
// and writes one byte to each answering client per interval.
void RawHomeserver::run() {
  struct Client {
    int fd;
    std::string request;
    bool answering = false;
    std::size_t sent = 0;
  };
  std::vector<Client> clients;
  auto next_tick = std::chrono::steady_clock::now();
  while (!stopping_) {
    // Rebuilt each turn: the listener is entry 0, the pipe entry 1, and client i stands at i + 2.
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - std::chrono::steady_clock::now());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
    const std::size_t polled = clients.size();  // a client accepted below has no entry in `fds` yet
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ++connections_;
        clients.push_back({fd, {}, false, 0});
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(clients[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(clients[i].fd);
        // Only marked here; erasing inside the loop would shift the clients against their entries
        // in `fds`.
        clients[i].fd = -1;
        continue;
      }
      clients[i].request.append(buf, static_cast<std::size_t>(n));
      // The blank line that ends the headers can arrive in pieces, so it is looked for in all
      // bytes so far. A client already being answered gets no second head.
      if (clients[i].request.find("\r\n\r\n") != std::string::npos && !clients[i].answering) {
        if (mode_ == Mode::Reset) {
          // A zero linger time turns the close into a reset.
          linger abort{1, 0};
          ::setsockopt(clients[i].fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(clients[i].fd);
          clients[i].fd = -1;
          continue;
        }
        clients[i].answering = true;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(promised_) + "\r\n\r\n";
        (void)::send(clients[i].fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (std::chrono::steady_clock::now() >= next_tick) {
      // Counted from now and not from the missed tick, so a late turn is not made up for with a
      // burst of bytes.
      next_tick = std::chrono::steady_clock::now() + interval_;
      for (auto& c : clients) {
        // A client that got the full length is left connected and receives nothing more.
        if (!c.answering || c.sent >= promised_) continue;
        // A JSON string that never ends within the promised length.
        const char byte = c.sent == 0 ? '"' : 'a';
        // A byte that did not go out is not counted and is tried again at the next tick.
        if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++c.sent;
      }
    }
  }
  for (const auto& c : clients) ::close(c.fd);
}

// Each entry there is a link to what the descriptor refers to, `socket:[...]` for a socket. Errors
// do not throw: a process that cannot be inspected gives 0, and a descriptor closed before its
// link is read is left out.
std::size_t open_sockets(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

}  // namespace roomwell::robust
