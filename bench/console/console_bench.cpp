// What the console adds: the median latency of one JSON-RPC call through the console's /rpc
// against the same call straight to the service's socket (both one keep-alive HTTP/1.1
// connection, one request at a time), the bytes of every console file over HTTP, and the
// console's peak memory while programs without a session try to exhaust it.
// Usage: console_bench WEB_DIR [CALLS]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "world.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

int connect_tcp(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` and reads one answer with a Content-Length; the whole answer's bytes.
std::string round_trip(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string in;
  char buf[65536];
  for (;;) {
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string lower = in.substr(0, head_end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t cl = lower.find("content-length:");
      const std::size_t length = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
      if (in.size() >= head_end + 4 + length) return in;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
}

constexpr auto kAttackTime = std::chrono::seconds(5);

// Sends `head` and then bytes for `limit` (endless chunks when `chunked`), reconnecting whenever
// the console closes; the bytes it accepted.
std::size_t flood(unsigned short port, const std::string& head, bool chunked, std::chrono::seconds limit) {
  const std::string block = chunked ? "10000\r\n" + std::string(0x10000, 'x') + "\r\n" : std::string(0x10000, 'x');
  std::size_t sent = 0;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const int fd = connect_tcp(port);
    if (fd < 0) continue;
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (ok && Clock::now() < end) {
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      ok = n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    ::close(fd);
  }
  return sent;
}

// VmHWM of `pid`: the most resident memory it has had, in KiB.
std::size_t peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> time_calls(int fd, const std::string& request, int calls) {
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    const std::string answer = round_trip(fd, request);
    const auto end = Clock::now();
    if (answer.empty()) {
      std::cerr << "exchange failed\n";
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: console_bench WEB_DIR [CALLS]\n";
    return 2;
  }
  const fs::path web = argv[1];
  const int calls = argc > 2 ? std::stoi(argv[2]) : 20000;
  roomwell::console_test::World world;
  if (!world.ready()) {
    std::cerr << world.failure() << "\n";
    return 1;
  }
  const unsigned short port = world.console().port();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // A session, as the page gets it.
  const int s = connect_tcp(port);
  const std::string token_body = "{\"token\":\"" + world.console().token() + "\"}";
  const std::string session = round_trip(s, "POST /session HTTP/1.1\r\nHost: " + host +
                                              "\r\nX-Tavro-Console: 1\r\nContent-Type: application/json\r\n"
                                              "Content-Length: " + std::to_string(token_body.size()) + "\r\n\r\n" +
                                              token_body);
  ::close(s);
  const std::size_t at = session.find("tavro_console=");
  const std::string cookie = session.substr(at, session.find(';', at) - at);
  const std::size_t key_at = session.find("\"session_key\":\"") + 15;
  const std::string key = session.substr(key_at, session.find('"', key_at) - key_at);

  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"list_profiles"})";
  const std::string direct_request = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string console_request = "POST /rpc HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                                       "\r\nX-Tavro-Console: " + key + "\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int direct = connect_unix(world.daemon().socket_path());
  const int through = connect_tcp(port);
  if (direct < 0 || through < 0) return 1;
  // Warm both paths, then alternate blocks so drift on a shared machine hits both alike.
  time_calls(direct, direct_request, 1000);
  time_calls(through, console_request, 1000);
  std::vector<double> a, b;
  for (int round = 0; round < 10; ++round) {
    auto x = time_calls(direct, direct_request, calls / 10);
    auto y = time_calls(through, console_request, calls / 10);
    a.insert(a.end(), x.begin(), x.end());
    b.insert(b.end(), y.begin(), y.end());
  }
  const double md = median(a), mc = median(b);
  std::printf("list_profiles, %d calls each, one at a time on one keep-alive connection\n", calls);
  std::printf("  straight to the socket: median %.1f us\n", md);
  std::printf("  through the console:    median %.1f us\n", mc);
  std::printf("  added by the console:   %.1f us (limit 200 us)\n", mc - md);

  // Every file the console serves, with its headers: more than any one first load fetches.
  std::size_t total = 0;
  const int w = connect_tcp(port);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(web)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The two pages are both served at "/": the sign-in page without a session, the app with one.
    const bool page = name == "index.html" || name == "unauthorized.html";
    const std::string target = page ? "/" : "/" + name;
    const std::string with_cookie = name == "unauthorized.html" ? "" : "Cookie: " + cookie + "\r\n";
    const std::string answer = round_trip(w, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + with_cookie + "\r\n");
    std::printf("  %-20s %6zu bytes\n", name.c_str(), answer.size());
    total += answer.size();
  }
  std::printf("page weight: all %zu files with headers %zu bytes (%.1f KB; limit 100 KB)\n", names.size(), total,
              total / 1024.0);
  ::close(w);
  ::close(direct);
  ::close(through);

  // Anyone on the machine, without a session: endless bodies on h2c and on HTTP/1.1 (two
  // connections each, as fast as the console takes them), and far more connections than it holds.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string endless_http1 = "POST /session HTTP/1.1\r\nHost: " + host +
                                    "\r\nX-Tavro-Console: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::thread> attackers;
  std::vector<std::size_t> taken(4, 0);
  for (int i = 0; i < 4; ++i) {
    attackers.emplace_back([&, i] { taken[i] = flood(port, i < 2 ? preface : endless_http1, i >= 2, kAttackTime); });
  }
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) held.push_back(connect_tcp(port));
  for (auto& t : attackers) t.join();
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  const std::size_t peak_kib = peak_memory_kib(world.console().pid());
  std::printf("attack without a session for %lld s: h2c bodies took %zu + %zu bytes, chunked HTTP/1.1 bodies %zu + %zu bytes, "
              "1000 connections held\n",
              static_cast<long long>(kAttackTime.count()), taken[0], taken[1], taken[2], taken[3]);
  std::printf("  console peak memory (VmHWM over its whole run): %.1f MiB (goal: under 32 MiB)\n", peak_kib / 1024.0);
  const bool answers_after = !round_trip(connect_tcp(port), "GET /style.css HTTP/1.1\r\nHost: " + host + "\r\n\r\n").empty();
  std::printf("  serves again after the attack: %s\n", answers_after ? "yes" : "NO");
  return (mc - md) <= 200.0 && total <= 100 * 1024 && peak_kib < 32 * 1024 && answers_after ? 0 : 1;
}
