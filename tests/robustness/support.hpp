#pragma once
// Shared pieces of the robustness tests: limits of the test process, RPC calls with parsed
// answers, a byte-level HTTP/2 client, a homeserver that trickles its answer, and small probes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "daemon.hpp"

namespace roomwell::robust {

namespace fs = std::filesystem;
using blackbox::Daemon;
using blackbox::DaemonOptions;
using blackbox::HttpResponse;
using blackbox::Protocol;
using blackbox::RawConnection;
using blackbox::TempDir;

inline constexpr const char* kHealthBody = R"({"service":"tavro_roomwell","status":"ok","version":"0.1.0"})";

// Raises this process's soft open-files limit to its hard limit; returns the soft limit now set.
std::uint64_t raise_open_files_limit();

// Whether a daemon may be given read-only bind mounts (robust_launcher's
// ROOMWELL_ROBUST_READONLY): needs root with CAP_SYS_ADMIN and mount namespaces. Probed once in a
// child process, which changes nothing here.
bool can_mount_read_only();

// Whether this build carries UBSan. Its vptr check cannot run in a process without a free
// descriptor: the runtime reads the vtable's memory through a pipe it must create first
// (sanitizer_common's IsAccessibleMemoryRange), and when that fails reports a valid object as
// having an "invalid vptr"; suppressions do not reach that report. Daemons of this build that are
// starved of descriptors on purpose are not tested under it.
bool built_with_ubsan();

// VmRSS of `pid` in KiB; 0 when unreadable.
long rss_kib(pid_t pid);

// A new daemon on `dir`, for tests that kill one daemon after another on the same root. Every
// daemon of a root writes the same out.txt: without the last one's file, a new daemon's
// "listening" line cannot be mistaken for the old one's.
inline std::unique_ptr<Daemon> fresh_daemon(const TempDir& dir) {
  std::error_code ec;
  fs::remove(dir.path() / "out.txt", ec);
  return std::make_unique<Daemon>(dir.path());
}

// GET /health answered 200 with the health document.
bool health_ok(const fs::path& socket, Protocol protocol = Protocol::Http1);

struct RpcAnswer {
  HttpResponse http;
  nlohmann::json body;  // discarded when the answer is not JSON
  // error.message, or "" when there is none.
  std::string error_message() const;
  int error_code() const;
};
// One JSON-RPC call (id 1) on a new connection; `params` null: no params member.
RpcAnswer rpc_call(const fs::path& socket, const std::string& method, const nlohmann::json& params = nullptr,
                   Protocol protocol = Protocol::Http1);

std::string profile_text(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& registration_token = "");

// A raw client connection whose sends give up after a time limit: for clients that keep
// sending to a daemon that has stopped reading them.
class StallingClient {
 public:
  explicit StallingClient(const fs::path& socket);
  ~StallingClient();
  StallingClient(const StallingClient&) = delete;
  StallingClient& operator=(const StallingClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends as much of `bytes` as the peer takes within `limit`; the number of bytes sent.
  std::size_t send_for(std::string_view bytes, std::chrono::milliseconds limit);
  void close();

 private:
  int fd_ = -1;
};

// Only bytes: an HTTP/2 client session (nghttp2) that produces what to send and parses what
// comes back. Not thread-safe.
class Http2Client {
 public:
  struct Stream {
    int status = 0;          // :status of the answer, 0 before it came
    std::string body;
    bool closed = false;     // ended (answered or reset)
    std::uint32_t reset = 0; // RST_STREAM error code, when reset
  };

  // `initial_window`: the stream window advertised to the server (0..2^31-1).
  explicit Http2Client(std::uint32_t initial_window = 65535);
  ~Http2Client();
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  // Queues a request; its stream id, or a negative nghttp2 error code.
  std::int32_t submit(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::optional<std::string>& body = std::nullopt);
  // Everything the session wants to send now (the preface and SETTINGS first).
  std::string output();
  // Feeds bytes from the server; false when the session failed on them.
  bool input(std::string_view bytes);
  const Stream* stream(std::int32_t id) const;
  bool goaway() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Exchanges requests on `connection` with `client` until `done()` holds, the peer closes or
// `limit` passes; false on timeout or close before `done()`.
template <typename Done>
bool exchange_until(RawConnection& connection, Http2Client& client, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!connection.send(client.output())) return false;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::string got = connection.read_at_least(1, std::min(left, std::chrono::milliseconds(200)));
    if (!got.empty() && !client.input(got)) return false;
    const std::string reply = client.output();
    if (!reply.empty() && !connection.send(reply)) return false;
  }
  return true;
}

// A homeserver on 127.0.0.1 that misbehaves below HTTP, on every connection:
//   Trickle: reads a request, answers a status line and a Content-Length of `promised` bytes,
//            then one body byte per `interval` until the client goes;
//   Reset:   reads a request and resets the connection (RST, not an orderly close).
class RawHomeserver {
 public:
  enum class Mode { Trickle, Reset };
  explicit RawHomeserver(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(300),
                         std::size_t promised = 4096);
  ~RawHomeserver();
  RawHomeserver(const RawHomeserver&) = delete;
  RawHomeserver& operator=(const RawHomeserver&) = delete;

  std::string url() const;
  std::size_t connection_count() const { return connections_; }

 private:
  void run();
  Mode mode_;
  std::chrono::milliseconds interval_;
  std::size_t promised_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs `work` on a thread of its own; join() waits and gives its result.
template <typename T>
class Background {
 public:
  template <typename F>
  explicit Background(F work) : thread_([this, work = std::move(work)]() mutable { result_ = work(); }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  T& join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  T result_{};
  std::thread thread_;
};

// The daemon's open socket descriptors (connections, the listener, internal pipes are not
// counted): log files the writer opens, e.g. for a new UTC day, do not disturb a leak check.
std::size_t open_sockets(pid_t pid);

}  // namespace roomwell::robust
