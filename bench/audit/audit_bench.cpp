// The audit trail's cost, measured in process on this machine's disk.
//
//   audit_bench [calls=2000] [records=1000000] [dir=./audit-bench-work]
//
// (a) disable_room in admin mode against the fake homeserver answering at once, through
//     handle_rpc_text (the whole JSON-RPC path): calls with the trail and without it alternate,
//     A B A B ..., so the machine's drift hits both alike; the median latency of each and the
//     median of the per-pair differences (the trail's cost: redaction, the intent's append with
//     fdatasync on the pool, the outcome's append).
// (b) a trail of `records` records (written through Trail::append, rotated as in production) and
//     get_audit_log for the newest 100 through handle_rpc_text, 50 times: median and worst; then
//     one filtered query that matches nothing (the whole trail is read), as the worst case.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/audit/trail.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "roomwell/matrix/client.hpp"
#include "roomwell/rpc/handler.hpp"
#include "roomwell/rpc/service_state.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using roomwell::fakes::FakeHomeserver;
using roomwell::fakes::Reply;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  asio::thread_pool pool{4};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }
  std::string call(const std::shared_ptr<roomwell::rpc::ServiceState>& state, const std::string& body) {
    auto f = asio::co_spawn(io, roomwell::rpc::handle_rpc_text(state, {}, body), asio::use_future);
    return f.get();
  }
};

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::current_path() / "audit-bench-work";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);

  FakeHomeserver hs;
  hs.on("POST", "/_matrix/client/v3/login", Reply::json(200, {{"access_token", "tok"}, {"user_id", "@b:bench"}}));
  hs.set_default(Reply::json(200, json::object()));
  roomwell::profile::ProfileConfig profile{hs.url(), "b", "pw", std::nullopt};
  profile.admin_api = roomwell::profile::AdminApi::Synapse;
  roomwell::profile::ProfileTable profiles{{"bench", profile}};
  Runtime rt;
  auto state = std::make_shared<roomwell::rpc::ServiceState>(std::move(profiles), roomwell::matrix::start_curl_driver(),
                                                             rt.pool.get_executor());
  auto trail = std::make_shared<roomwell::audit::Trail>(work / "calls");
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"disable_room","params":{"room_id":"!r:bench"}})";
  for (int i = 0; i < 50; ++i) rt.call(state, body);  // log in, warm the connection and the caches
  state->audit = trail;
  rt.call(state, body);

  std::vector<double> with, without, diff;
  for (int i = 0; i < calls; ++i) {
    state->audit = trail;
    auto t0 = Clock::now();
    const std::string a = rt.call(state, body);
    const double ta = millis_since(t0);
    state->audit = nullptr;
    t0 = Clock::now();
    const std::string b = rt.call(state, body);
    const double tb = millis_since(t0);
    if (a != b) {
      std::fprintf(stderr, "answers differ: %s / %s\n", a.c_str(), b.c_str());
      return 1;
    }
    with.push_back(ta);
    without.push_back(tb);
    diff.push_back(ta - tb);
  }
  std::printf("(a) disable_room, %d pairs: with the trail median %.3f ms (p90 %.3f), without %.3f ms (p90 %.3f); "
              "added per call: median %.3f ms, p90 %.3f ms, p99 %.3f ms\n",
              calls, median(with), percentile(with, 0.9), median(without), percentile(without, 0.9), median(diff),
              percentile(diff, 0.9), percentile(diff, 0.99));

  // (b) a large trail, written as the service writes it.
  auto big = std::make_shared<roomwell::audit::Trail>(work / "big");
  const auto fill_start = Clock::now();
  for (long i = 0; i < records; ++i) {
    nlohmann::ordered_json r;
    r["call"] = "0123456789abcdef";
    r["phase"] = i % 2 ? "outcome" : "intent";
    r["method"] = i % 3 ? "delete_user" : "disable_room";
    r["profile"] = "bench";
    r["target"] = json::array({"@user" + std::to_string(i / 2) + ":bench.example.org"});
    r["peer"] = {{"pid", 4242}, {"uid", 1000}};
    r["client"] = "tavro-roomwell/0.1.0";
    r["params"] = {{"user_id", "@user" + std::to_string(i / 2) + ":bench.example.org"}};
    if (i % 2) {
      r["ok"] = true;
      r["error"] = nullptr;
      r["duration_ms"] = 1.234;
    }
    if (!big->append(r, false).ok()) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  std::uintmax_t bytes = 0;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(work / "big")) {
    if (entry.path().filename().string().starts_with("audit.jsonl")) {
      bytes += entry.file_size();
      ++files;
    }
  }
  std::printf("(b) %ld records written in %.1f s: %d files, %.1f MiB\n", records, millis_since(fill_start) / 1000,
              files, static_cast<double>(bytes) / (1024.0 * 1024.0));
  state->audit = big;
  const std::string newest = R"({"jsonrpc":"2.0","id":1,"method":"get_audit_log","params":{"limit":100}})";
  std::vector<double> reads;
  std::size_t answer_bytes = 0;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    answer_bytes = rt.call(state, newest).size();
    reads.push_back(millis_since(t0));
  }
  std::printf("    get_audit_log newest 100 (answer %zu bytes), 50 calls: median %.3f ms, worst %.3f ms\n", answer_bytes,
              median(reads), *std::max_element(reads.begin(), reads.end()));
  const std::string nothing =
      R"({"jsonrpc":"2.0","id":1,"method":"get_audit_log","params":{"method":"no_such_method","limit":100}})";
  const auto t0 = Clock::now();
  rt.call(state, nothing);
  std::printf("    get_audit_log matching nothing (every file read): %.1f ms\n", millis_since(t0));
  fs::remove_all(work, ec);
  return 0;
}
