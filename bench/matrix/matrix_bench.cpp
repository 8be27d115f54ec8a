// Homeserver client throughput against the fake homeserver, which answers at once.
//
//   matrix_bench [rooms_iterations] [probe_seconds]
//
// (a) collect_rooms for a profile with 50 joined rooms that are not in the directory
//     (2 + 2*50 = 102 requests per call), next to a plain libcurl loop that makes the same 102
//     requests one after another on one reused easy handle (keep-alive).
// (b) 64 tasks each repeating the two probe requests of a health check for a while, on two
//     I/O threads: calls per second and the TCP connections the fake accepted.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "roomwell/fakes/fake_homeserver.hpp"
#include "roomwell/matrix/client.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using roomwell::fakes::FakeHomeserver;
using roomwell::fakes::Reply;
using namespace roomwell::matrix;
using roomwell::SResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRooms = 50;

std::string room_id(int i) { return "!room" + std::to_string(i) + ":bench"; }

void script_rooms(FakeHomeserver& hs) {
  hs.on("POST", "/_matrix/client/v3/publicRooms", Reply::json(200, {{"chunk", json::array()}}));
  json joined = json::array();
  for (int i = 0; i < kRooms; ++i) joined.push_back(room_id(i));
  hs.on("GET", "/_matrix/client/v3/joined_rooms", Reply::json(200, {{"joined_rooms", joined}}));
  for (int i = 0; i < kRooms; ++i) {
    const std::string base = "/_matrix/client/v3/rooms/" + encode_path_segment(room_id(i));
    hs.on("GET", base + "/state",
          Reply::json(200, json::array({{{"type", "m.room.name"}, {"content", {{"name", "Room " + std::to_string(i)}}}},
                                        {{"type", "m.room.topic"}, {"content", {{"topic", "Topic"}}}}})));
    hs.on("GET", base + "/members",
          Reply::json(200, {{"chunk", json::array({{{"state_key", "@a:bench"}}, {{"state_key", "@b:bench"}}})}}));
  }
}

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}

size_t discard(char*, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(size * n, ' ');
  return size * n;
}

double plain_loop(const std::string& url, int iterations) {
  CURL* e = curl_easy_init();
  std::string sink;
  curl_slist* auth = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  curl_slist* json_auth = curl_slist_append(curl_slist_append(nullptr, "Authorization: Bearer bench-token"),
                                            "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  std::vector<std::string> gets{url + "/_matrix/client/v3/joined_rooms"};
  for (int i = 0; i < kRooms; ++i) {
    const std::string base = url + "/_matrix/client/v3/rooms/" + encode_path_segment(room_id(i));
    gets.push_back(base + "/state");
    gets.push_back(base + "/members");
  }
  const std::string directory = url + "/_matrix/client/v3/publicRooms";
  const auto start = Clock::now();
  for (int it = 0; it < iterations; ++it) {
    sink.clear();
    curl_easy_setopt(e, CURLOPT_URL, directory.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, json_auth);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "{\"limit\":100}");
    if (curl_easy_perform(e) != CURLE_OK) std::abort();
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, auth);
    for (const auto& g : gets) {
      curl_easy_setopt(e, CURLOPT_URL, g.c_str());
      if (curl_easy_perform(e) != CURLE_OK) std::abort();
    }
  }
  const double per_call = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
  curl_slist_free_all(auth);
  curl_slist_free_all(json_auth);
  curl_easy_cleanup(e);
  return per_call;
}

double client_loop(const MatrixClient& client, int iterations) {
  asio::io_context ioc;
  std::optional<std::vector<RoomInfo>> rooms;
  const auto start = Clock::now();
  for (int it = 0; it < iterations; ++it) {
    rooms.reset();
    asio::co_spawn(ioc, store(collect_rooms(client), rooms), asio::detached);
    ioc.restart();
    ioc.run();
    if (!rooms || rooms->size() != kRooms || (*rooms)[0].members != 2) std::abort();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

asio::awaitable<void> probe_loop(MatrixClient client, Clock::time_point until, std::atomic<long>& calls) {
  while (Clock::now() < until) {
    SResult<std::string> version = co_await get_server_version(client);
    SResult<std::string> name = co_await get_server_name(client);
    if (!version.ok() || !name.ok()) std::abort();
    ++calls;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  const int probe_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  auto driver = start_curl_driver();

  {
    FakeHomeserver hs;
    script_rooms(hs);
    MatrixClient client = make_client(driver, hs.url());
    client.access_token = "bench-token";
    client_loop(client, 10);  // warm-up: connection and caches
    plain_loop(hs.url(), 10);
    double ours = 0, plain = 0;
    // Alternate to spread noise from the shared machine over both.
    for (int round = 0; round < 3; ++round) {
      hs.clear_requests();
      ours += client_loop(client, iterations);
      hs.clear_requests();
      plain += plain_loop(hs.url(), iterations);
    }
    ours /= 3;
    plain /= 3;
    std::printf("(a) collect_rooms, %d joined rooms, 102 requests per call, %d calls x 3 rounds\n", kRooms, iterations);
    std::printf("    MatrixClient : %9.1f us per call (%.1f us per request)\n", ours, ours / 102);
    std::printf("    plain libcurl: %9.1f us per call (%.1f us per request)\n", plain, plain / 102);
    std::printf("    ratio        : %.2fx   connections seen: %zu\n", ours / plain, hs.connection_count());
  }

  {
    FakeHomeserver hs;
    hs.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"name", "Fake"}, {"version", "1"}}}}));
    // Keep the fake's request log from growing without bound.
    MatrixClient client = make_client(driver, hs.url());
    asio::io_context ioc;
    std::atomic<long> calls{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(probe_seconds);
    for (int i = 0; i < 64; ++i) asio::co_spawn(ioc, probe_loop(client, until, calls), asio::detached);
    std::atomic<bool> done{false};
    std::thread janitor([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hs.clear_requests();
      }
    });
    std::thread second([&] { ioc.run(); });
    ioc.run();
    second.join();
    done = true;
    janitor.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("(b) 64 concurrent health-style probes (2 requests each), %d s on 2 I/O threads\n", probe_seconds);
    std::printf("    %.0f calls/s (%.0f requests/s), TCP connections seen: %zu\n", calls / secs, 2 * calls / secs,
                hs.connection_count());
  }
  return 0;
}
