// Throughput and caller cost of Logger::log against spdlog's asynchronous file logger.
//
// Each run: P producer threads log R records each (~100-byte lines, no rate limit), then the
// logger is shut down (spdlog: flushed and its thread pool joined), so the clock stops only when
// the last line is in the file. One call in kSampleEvery is timed with steady_clock.
//
// Usage: logger_bench DIR [records_per_producer] [repetitions]
// Prints one Markdown table row per logger and producer count (the median run by records/s).

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "roomwell/logwriter/logger.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// A timed call pays for two clock reads, so only a share is timed to keep the measurement from
// slowing the throughput it runs beside. At 8, a producer logging 1,000,000 records gives 125,000
// samples.
constexpr int kSampleEvery = 8;
// With the 19-byte prefix "<10 digits>\t0\t10\t-\t" and the newline, each line is 100 bytes.
const std::string kMessage(80, 'x');

// One run's figures. `seconds` covers everything from starting the producers to the end of
// shutdown, `records` leaves out the `dropped` ones, and `bytes` is what lies on disk afterwards.
struct RunResult {
  double seconds = 0;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::vector<std::int64_t> samples_ns;
};

// Counts regular files at any depth, so `dir` must hold nothing but the output of the run being
// measured.
std::uint64_t bytes_below(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Runs `producers` threads that each call `log_one` `per_producer` times, sampling call costs.
template <typename LogOne>
void produce(int producers, std::uint64_t per_producer, LogOne log_one, std::vector<std::int64_t>& samples) {
  // Sized before any thread starts and never resized, so each thread can keep a reference to its
  // own slot and record samples without a lock.
  std::vector<std::vector<std::int64_t>> per_thread(static_cast<std::size_t>(producers));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = per_thread[static_cast<std::size_t>(t)];
      // Reserving up front keeps reallocation out of the logging loop. The + 1 covers a partial
      // last group: 10 records are sampled at 0 and 8, which is 10 / 8 + 1 = 2.
      mine.reserve(per_producer / kSampleEvery + 1);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::uint64_t i = 0; i < per_producer; ++i) {
        if (i % kSampleEvery == 0) {
          const auto a = Clock::now();
          log_one();
          const auto b = Clock::now();
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
        } else {
          log_one();
        }
      }
    });
  }
  // Producers report ready only after reserving, then spin on `go`, so they start logging together
  // instead of in the order they were created.
  while (ready.load() < producers) {
  }
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  for (auto& v : per_thread) samples.insert(samples.end(), v.begin(), v.end());
}

RunResult run_roomwell(const std::filesystem::path& dir, int producers, std::uint64_t per_producer,
                       roomwell::logwriter::OverflowPolicy policy) {
  auto config = roomwell::logwriter::LoggerConfig::service(dir);
  config.rate_limit.reset();
  config.overflow = policy;
  auto created = roomwell::logwriter::Logger::create(config);
  if (!created.ok()) {
    std::fprintf(stderr, "Logger::create: %s\n", created.error().display().c_str());
    std::exit(1);
  }
  std::shared_ptr<roomwell::logwriter::Logger> logger = created.value();
  RunResult r;
  const auto start = Clock::now();
  produce(
      producers, per_producer,
      [&] {
        // Built inside the timed callable, so a sampled call includes making the record and
        // copying the message.
        roomwell::logwriter::LogRecord rec;
        rec.source = "bench.roomwell";
        rec.message = kMessage;
        rec.level = 10;
        (void)logger->log(std::move(rec));
      },
      r.samples_ns);
  logger->shutdown();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read after shutdown, when the counters no longer move. With 4 producers of 1,000,000 and 1,000
  // records dropped, `records` becomes 3,999,000.
  const auto s = logger->stats();
  r.dropped = s.full_info + s.full_low + s.refused;
  r.records = static_cast<std::uint64_t>(producers) * per_producer - r.dropped;
  r.bytes = bytes_below(dir);
  return r;
}

RunResult run_spdlog(const std::filesystem::path& dir, int producers, std::uint64_t per_producer) {
  std::filesystem::create_directories(dir);
  // One worker behind a queue of 100,000 messages. The logger holds the pool only weakly, so this
  // pointer must stay alive until producing is over.
  auto pool = std::make_shared<spdlog::details::thread_pool>(100000, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "bench.log").string(), true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("%E\t0\t10\t-\t%v");
  // Gives up the local reference, which would otherwise keep the file open past the stopped clock.
  sink.reset();
  RunResult r;
  const auto start = Clock::now();
  produce(producers, per_producer, [&] { logger->info(kMessage); }, r.samples_ns);
  logger->flush();
  logger.reset();
  pool.reset();  // drains the queue and joins the worker; the last message releases the sink
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The block policy makes producers wait on a full queue, so every record counts and `dropped`
  // stays 0.
  r.records = static_cast<std::uint64_t>(producers) * per_producer;
  r.bytes = bytes_below(dir);
  return r;
}

// Reorders `v` in place, since only the element at rank k is needed, not a full sort. With 4
// samples, 0.50 picks index 2 and 0.99 gives 3.96, cut to index 3.
std::int64_t percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void row(const char* name, int producers, std::vector<RunResult> runs) {
  std::sort(runs.begin(), runs.end(), [](const RunResult& a, const RunResult& b) {
    return a.records / a.seconds < b.records / b.seconds;
  });
  // Needs at least one run. All columns come from this single run, so they belong together; 3 runs
  // pick index 1, and an even count picks the faster of the middle two.
  RunResult& m = runs[runs.size() / 2];
  const double rps = static_cast<double>(m.records) / m.seconds;
  const double mbps = static_cast<double>(m.bytes) / m.seconds / 1e6;
  const auto median = percentile(m.samples_ns, 0.50);
  const auto p99 = percentile(m.samples_ns, 0.99);
  std::printf("| %s | %d | %.2f M | %.0f | %lld | %lld | %.0f | %llu |\n", name, producers, rps / 1e6,
              m.seconds * 1000, static_cast<long long>(median), static_cast<long long>(p99), mbps,
              static_cast<unsigned long long>(m.dropped));
  // Shows each finished row at once even when stdout is a pipe or file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [records_per_producer] [repetitions]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path base = argv[1];
  const std::uint64_t per_producer = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  std::printf("| logger | producers | records/s | total ms | call median ns | call p99 ns | writer MB/s | dropped |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (int producers : {1, 4}) {
    std::vector<RunResult> rw, rw_drop, sp;
    for (int i = 0; i < reps; ++i) {
      // Deletes the whole of DIR, including anything there beforehand, so it must be a directory
      // given over to the benchmark. Each run then starts empty, as the byte count requires.
      std::filesystem::remove_all(base);
      // The three variants take turns within each repetition, so a slow spell on the machine does
      // not fall on one of them alone.
      rw.push_back(run_roomwell(base / "roomwell", producers, per_producer, roomwell::logwriter::OverflowPolicy::Block));
      std::filesystem::remove_all(base);
      rw_drop.push_back(run_roomwell(base / "roomwell", producers, per_producer, roomwell::logwriter::OverflowPolicy::Drop));
      std::filesystem::remove_all(base);
      sp.push_back(run_spdlog(base / "spdlog", producers, per_producer));
      std::filesystem::remove_all(base);
    }
    row("Logger::log (block policy)", producers, std::move(rw));
    row("Logger::log (drop policy, service)", producers, std::move(rw_drop));
    row("spdlog async file (block)", producers, std::move(sp));
  }
  return 0;
}
