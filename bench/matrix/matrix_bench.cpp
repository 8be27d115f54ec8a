// Homeserver client against the fake homeserver on loopback.
//
//   matrix_bench [rounds=3] [probe_seconds=10] [rooms_iterations=200] [parts=acde]
//
// `parts` picks the measurements: a (with b), c, d, e.
//
// At a realistic round-trip time (every answer after 20 ms), an account in 200 joined rooms that
// are not in the directory (2 + 2*200 = 402 requests per list_rooms):
// (a) collect_rooms at a bound of 1 and of 8 (TAVRO_HOMESERVER_CONCURRENCY), wall time per call;
// (b) the anchor: a plain libcurl multi loop making the same 402 requests, the first two one after
//     the other, then 8 lanes each taking the next room (state, then members);
// (c) 64 concurrent collect_rooms at a bound of 8 on 2 I/O threads: each call's time against a
//     lone call.
// With answers at once:
// (d) collect_rooms at a bound of 1 for 50 rooms (102 requests), next to a plain libcurl loop
//     making the same requests one after another on one reused easy handle: the cost per request;
// (e) 64 tasks repeating the two probe requests of a health check for probe_seconds on two I/O
//     threads: calls per second and the TCP connections the fake accepted.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

constexpr auto kDelay = std::chrono::milliseconds(20);
constexpr int kSlowRooms = 200;
constexpr int kFastRooms = 50;
constexpr long kAnchorInFlight = 8;

std::string room_id(int i) { return "!room" + std::to_string(i) + ":bench"; }
std::string room_url(const std::string& base, int i, const char* what) {
  return base + "/_matrix/client/v3/rooms/" + encode_path_segment(room_id(i)) + what;
}

void script_rooms(FakeHomeserver& hs, int rooms, std::chrono::milliseconds delay) {
  hs.on("POST", "/_matrix/client/v3/publicRooms", Reply::json(200, {{"chunk", json::array()}}).after(delay));
  json joined = json::array();
  for (int i = 0; i < rooms; ++i) joined.push_back(room_id(i));
  hs.on("GET", "/_matrix/client/v3/joined_rooms", Reply::json(200, {{"joined_rooms", joined}}).after(delay));
  for (int i = 0; i < rooms; ++i) {
    hs.on("GET", room_url("", i, "/state"),
          Reply::json(200, json::array({{{"type", "m.room.name"}, {"content", {{"name", "Room " + std::to_string(i)}}}},
                                        {{"type", "m.room.topic"}, {"content", {{"topic", "Topic"}}}}}))
              .after(delay));
    hs.on("GET", room_url("", i, "/members"),
          Reply::json(200, {{"chunk", json::array({{{"state_key", "@a:bench"}}, {{"state_key", "@b:bench"}}})}})
              .after(delay));
  }
}

MatrixClient client_with_bound(const std::shared_ptr<CurlDriver>& driver, const std::string& url, int bound) {
  // The bound is read from the environment when the pool is made, as in the service.
  setenv("TAVRO_HOMESERVER_CONCURRENCY", std::to_string(bound).c_str(), 1);
  return with_token(make_client(driver, url), "bench-token");
}

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}

void check_rooms(const std::optional<std::vector<RoomInfo>>& rooms, int expected) {
  if (!rooms || rooms->size() != static_cast<std::size_t>(expected) || (*rooms)[0].members != 2 ||
      (*rooms)[expected - 1].room_id != room_id(expected - 1)) {
    std::fprintf(stderr, "collect_rooms gave a wrong answer\n");
    std::abort();
  }
}

// Milliseconds of one collect_rooms on an io_context of its own.
double one_call_ms(const MatrixClient& client, int rooms) {
  asio::io_context ioc;
  std::optional<std::vector<RoomInfo>> result;
  const auto start = Clock::now();
  asio::co_spawn(ioc, store(collect_rooms(client), result), asio::detached);
  ioc.run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  check_rooms(result, rooms);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

CURL* bench_easy(curl_slist* headers) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  return e;
}

// Runs the transfers added to `multi` until `pending` of them have ended, calling `done` for each.
template <typename Done>
void run_multi(CURLM* multi, int pending, Done done) {
  while (pending > 0) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      if (m->data.result != CURLE_OK) std::abort();
      CURL* e = m->easy_handle;
      curl_multi_remove_handle(multi, e);
      --pending;
      pending += done(e);
    }
    if (pending > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
}

// The anchor: the same requests as collect_rooms, the per-room ones with `lanes` in flight.
double multi_anchor_ms(const std::string& url, int rooms, long lanes) {
  curl_slist* auth = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  curl_slist* json_auth = curl_slist_append(curl_slist_append(nullptr, "Authorization: Bearer bench-token"),
                                            "Content-Type: application/json");
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1024L);
  const std::string directory = url + "/_matrix/client/v3/publicRooms";
  const std::string joined = url + "/_matrix/client/v3/joined_rooms";
  std::vector<std::string> urls;
  for (int i = 0; i < rooms; ++i) {
    urls.push_back(room_url(url, i, "/state"));
    urls.push_back(room_url(url, i, "/members"));
  }
  const auto start = Clock::now();
  CURL* first = bench_easy(json_auth);
  curl_easy_setopt(first, CURLOPT_URL, directory.c_str());
  curl_easy_setopt(first, CURLOPT_POSTFIELDS, "{\"limit\":100}");
  curl_multi_add_handle(multi, first);
  run_multi(multi, 1, [](CURL*) { return 0; });
  curl_easy_setopt(first, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(first, CURLOPT_HTTPHEADER, auth);
  curl_easy_setopt(first, CURLOPT_URL, joined.c_str());
  curl_multi_add_handle(multi, first);
  run_multi(multi, 1, [](CURL*) { return 0; });

  // Lane state: the index into `urls` of its current request; a room's members follow its state.
  std::vector<CURL*> easies;
  int next_room = 0;
  for (long l = 0; l < lanes && next_room < rooms; ++l) {
    CURL* e = l == 0 ? first : bench_easy(auth);
    if (l != 0) easies.push_back(e);
    const long at = 2L * next_room++;
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(at));
    curl_easy_setopt(e, CURLOPT_URL, urls[at].c_str());
    curl_multi_add_handle(multi, e);
  }
  run_multi(multi, static_cast<int>(std::min<long>(lanes, rooms)), [&](CURL* e) {
    char* priv = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    long at = reinterpret_cast<long>(priv);
    if (at % 2 == 0) {
      ++at;  // this room's members
    } else if (next_room < rooms) {
      at = 2L * next_room++;
    } else {
      return 0;
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(at));
    curl_easy_setopt(e, CURLOPT_URL, urls[at].c_str());
    curl_multi_add_handle(multi, e);
    return 1;
  });
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(first);
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  curl_slist_free_all(auth);
  curl_slist_free_all(json_auth);
  return ms;
}

// The zero-delay loop of (d): the same requests one after another on one easy handle.
double plain_loop_us(const std::string& url, int iterations) {
  curl_slist* auth = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  curl_slist* json_auth = curl_slist_append(curl_slist_append(nullptr, "Authorization: Bearer bench-token"),
                                            "Content-Type: application/json");
  CURL* e = bench_easy(auth);
  std::vector<std::string> gets{url + "/_matrix/client/v3/joined_rooms"};
  for (int i = 0; i < kFastRooms; ++i) {
    gets.push_back(room_url(url, i, "/state"));
    gets.push_back(room_url(url, i, "/members"));
  }
  const std::string directory = url + "/_matrix/client/v3/publicRooms";
  const auto start = Clock::now();
  for (int it = 0; it < iterations; ++it) {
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

double client_loop_us(const MatrixClient& client, int iterations) {
  const auto start = Clock::now();
  for (int it = 0; it < iterations; ++it) one_call_ms(client, kFastRooms);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

asio::awaitable<void> timed_call(MatrixClient client, double& ms) {
  const auto start = Clock::now();
  std::vector<RoomInfo> rooms = co_await collect_rooms(std::move(client));
  ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::optional<std::vector<RoomInfo>> checked(std::move(rooms));
  check_rooms(checked, kSlowRooms);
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int probe_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 200;
  const std::string parts = argc > 4 ? argv[4] : "acde";
  auto driver = start_curl_driver();

  if (parts.find_first_of("ac") != std::string::npos) {
    // Threads enough that the fake keeps up with 512 exchanges in flight in (c).
    FakeHomeserver hs(FakeHomeserver::Options{.threads = 4});
    script_rooms(hs, kSlowRooms, kDelay);
    const MatrixClient sequential = client_with_bound(driver, hs.url(), 1);
    const MatrixClient parallel = client_with_bound(driver, hs.url(), 8);
    one_call_ms(parallel, kSlowRooms);  // warm-up: the pool's connections
    multi_anchor_ms(hs.url(), kSlowRooms, kAnchorInFlight);
    std::vector<double> bound1, bound8, anchor;
    if (parts.find('a') != std::string::npos) {
    // Alternated, to spread the noise of the shared machine over all three.
    for (int r = 0; r < rounds; ++r) {
      hs.clear_requests();
      bound1.push_back(one_call_ms(sequential, kSlowRooms));
      hs.clear_requests();
      bound8.push_back(one_call_ms(parallel, kSlowRooms));
      if (hs.requests().size() != 2 + 2 * kSlowRooms) std::abort();
      const std::size_t in_flight = hs.max_in_flight();
      hs.clear_requests();
      anchor.push_back(multi_anchor_ms(hs.url(), kSlowRooms, kAnchorInFlight));
      std::printf("    round %d: bound 1 %.0f ms, bound 8 %.0f ms (max %zu in flight), anchor %.0f ms\n", r + 1,
                  bound1.back(), bound8.back(), in_flight, anchor.back());
    }
    const double b1 = median(bound1), b8 = median(bound8), a = median(anchor);
    std::printf("(a) collect_rooms, %d joined rooms, %d requests, every answer after %lld ms, median of %d\n",
                kSlowRooms, 2 + 2 * kSlowRooms, static_cast<long long>(kDelay.count()), rounds);
    std::printf("    bound 1: %8.0f ms   bound 8: %8.0f ms   bound 8 / bound 1: %.3f (target <= 0.15)\n", b1, b8,
                b8 / b1);
    std::printf("(b) plain libcurl multi, same requests, %ld in flight: %.0f ms   service / anchor: %.3f (target "
                "<= 1.15)\n",
                kAnchorInFlight, a, b8 / a);
    }

    // (c) 64 calls at once on 2 I/O threads, each round against a lone call just before it. The
    // first round also opens the connections the burst needs beyond the 8 a lone call keeps.
    std::vector<double> lone, burst_median, slowest, ratio;
    for (int r = 0; r < rounds && parts.find('c') != std::string::npos; ++r) {
      lone.push_back(one_call_ms(parallel, kSlowRooms));
      hs.clear_requests();
      const std::size_t connections_before = hs.connection_count();
      asio::io_context ioc;
      std::vector<double> times(64, 0.0);
      for (auto& t : times) asio::co_spawn(ioc, timed_call(parallel, t), asio::detached);
      std::thread second([&] { ioc.run(); });
      ioc.run();
      second.join();
      burst_median.push_back(median(times));
      slowest.push_back(*std::max_element(times.begin(), times.end()));
      ratio.push_back(slowest.back() / lone.back());
      std::printf("    round %d: lone %.0f ms, 64 at once: median %.0f ms, slowest %.0f ms (%.2fx lone), max %zu in "
                  "flight, %zu new TCP connections\n",
                  r + 1, lone.back(), burst_median.back(), slowest.back(), ratio.back(), hs.max_in_flight(),
                  hs.connection_count() - connections_before);
    }
    if (!ratio.empty()) {
      std::printf("(c) 64 concurrent collect_rooms at bound 8 on 2 I/O threads, median of %d: lone call %.0f ms, "
                "median call %.0f ms, slowest call %.0f ms, slowest / lone %.2f (target <= 3)\n",
                rounds, median(lone), median(burst_median), median(slowest), median(ratio));
    }
  }

  if (parts.find('d') != std::string::npos) {
    FakeHomeserver hs;
    script_rooms(hs, kFastRooms, std::chrono::milliseconds(0));
    const MatrixClient client = client_with_bound(driver, hs.url(), 1);
    client_loop_us(client, 10);  // warm-up: connection and caches
    plain_loop_us(hs.url(), 10);
    double ours = 0, plain = 0;
    for (int round = 0; round < 3; ++round) {
      hs.clear_requests();
      ours += client_loop_us(client, iterations);
      hs.clear_requests();
      plain += plain_loop_us(hs.url(), iterations);
    }
    ours /= 3;
    plain /= 3;
    const int requests = 2 + 2 * kFastRooms;
    std::printf("(d) collect_rooms at bound 1, %d joined rooms, %d requests per call, answers at once, %d calls x 3\n",
                kFastRooms, requests, iterations);
    std::printf("    MatrixClient : %9.1f us per call (%.1f us per request)\n", ours, ours / requests);
    std::printf("    plain libcurl: %9.1f us per call (%.1f us per request)\n", plain, plain / requests);
    std::printf("    ratio        : %.2fx   connections seen: %zu\n", ours / plain, hs.connection_count());
  }

  if (parts.find('e') != std::string::npos) {
    FakeHomeserver hs;
    hs.on("GET", "/_matrix/federation/v1/version", Reply::json(200, {{"server", {{"name", "Fake"}, {"version", "1"}}}}));
    MatrixClient client = make_client(driver, hs.url());
    asio::io_context ioc;
    std::atomic<long> calls{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(probe_seconds);
    for (int i = 0; i < 64; ++i) asio::co_spawn(ioc, probe_loop(client, until, calls), asio::detached);
    std::atomic<bool> done{false};
    // Keeps the fake's request log from growing without bound.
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
    std::printf("(e) 64 concurrent health-style probes (2 requests each), %d s on 2 I/O threads\n", probe_seconds);
    std::printf("    %.0f calls/s (%.0f requests/s), TCP connections seen: %zu\n", calls / secs, 2 * calls / secs,
                hs.connection_count());
  }
  return 0;
}
