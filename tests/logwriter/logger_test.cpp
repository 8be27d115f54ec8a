/*
 * Tests the Logger from its public calls through to the files and the stderr text its writer
 * thread produces. A record passes the checks in log, which answer the caller at once, then a
 * queue, and is written later by the thread, so a successful log call does not mean the line is on
 * disk. Tests therefore call shutdown before reading files, or poll with eventually when they look
 * at a running logger. Time comes from a clock set by hand, which fixes timestamps, file names and
 * the refill of the rate limiter. Counters from stats are compared with the calls made, to show
 * where records that were not written went.
 */
#include "roomwell/logwriter/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "test_support.hpp"

namespace roomwell::logwriter {
namespace {

using testing::count_of;
using testing::eventually;
using testing::lines_of;
using testing::read_file;
using testing::StderrCapture;
using testing::TempDir;
using testing::write_file;

// Since this is the first second of the day, moving the clock forward a little keeps the file name
// 07-15.log.
constexpr std::uint64_t kNow = 1752537600;  // 15 July 2025 00:00 UTC

// A wall clock the test moves by hand.
struct ManualClock {
  // Copies of the clock share this one value, so set also reaches the function already handed to a
  // logger. It is atomic because several threads may read it.
  std::shared_ptr<std::atomic<std::uint64_t>> secs = std::make_shared<std::atomic<std::uint64_t>>(kNow);
  WallClock fn() const {
    // Capturing the pointer by value keeps the counter alive for as long as the logger holds the
    // function, even after the ManualClock is gone.
    return [s = secs] { return s->load(); };
  }
  void set(std::uint64_t v) const { secs->store(v); }
};

LoggerConfig test_config(const std::filesystem::path& root, const ManualClock& clock) {
  LoggerConfig c = LoggerConfig::service(root);
  // With the clock standing still no tokens would be refilled, and tests that log thousands of
  // records would be refused. Tests of the limiter set the rate again.
  c.rate_limit.reset();
  c.clock = clock.fn();
  return c;
}

std::shared_ptr<Logger> make_logger(LoggerConfig c) {
  auto r = Logger::create(std::move(c));
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // here and the caller gets a null pointer.
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : nullptr;
}

// Tags, origin and timestamp keep their defaults, so with the clock at kNow the written line
// starts "1752537600\t0\t10\t-\t" for the default level.
LogRecord record(std::string source, std::string message, std::uint8_t level = 10) {
  LogRecord r;
  r.source = std::move(source);
  r.message = std::move(message);
  r.level = level;
  return r;
}

TEST(LoggerConfig, ServiceValues) {
  const LoggerConfig c = LoggerConfig::service("/base/tavro/var/logs");
  EXPECT_EQ(c.root, "/base/tavro/var/logs");
  EXPECT_EQ(c.rate_limit, 100u);
  EXPECT_EQ(c.queue_capacity, 100000u);
  EXPECT_EQ(c.flush_interval, std::chrono::milliseconds(100));
  // 262144 bytes are 256 KiB, and the file limit of 268435456 below is 256 MiB.
  EXPECT_EQ(c.write_buffer_size, 262144u);
  EXPECT_EQ(c.max_open_files, 128u);
  EXPECT_EQ(c.max_file_size, 268435456u);
  EXPECT_EQ(c.rotated_files_kept, 8u);
  EXPECT_EQ(c.max_tracked_sources, 4096u);
  EXPECT_EQ(c.burst, 200u);
  EXPECT_EQ(c.violation_threshold, 3u);
  EXPECT_EQ(c.block_duration, 30u);
  EXPECT_FALSE(c.sync_on_close);
  EXPECT_EQ(c.overflow, OverflowPolicy::Drop);
  EXPECT_FALSE(c.clock);
}

TEST(LogError, DisplayAndDebugTexts) {
  struct Case {
    LogError error;
    std::string display;
    std::string debug;
  };
  // The display text shows a source as it was given, while the debug text escapes quotes,
  // backslashes and line breaks, as the last row shows. ChannelClosed changes its debug form when
  // it carries a reason.
  const std::vector<Case> cases = {
      {LogError::InvalidSrc{"a..b"}, "invalid log src 'a..b'", "InvalidSrc(\"a..b\")"},
      {LogError::SrcTooDeep{"a.b.c.d", 4}, "log src 'a.b.c.d' has 4 parts, max is 3",
       "SrcTooDeep { src: \"a.b.c.d\", parts: 4 }"},
      {LogError::Io{std::error_code(13, std::system_category())}, "logger I/O error: Permission denied (os error 13)",
       "Io(\"Permission denied (os error 13)\")"},
      {LogError::ChannelClosed{}, "logger channel closed", "ChannelClosed"},
      {LogError::ChannelClosed{"std::bad_alloc"}, "logger channel closed: writer stopped: std::bad_alloc",
       "ChannelClosed { reason: \"std::bad_alloc\" }"},
      {LogError::AlreadyShutdown{}, "logger already shut down", "AlreadyShutdown"},
      {LogError::MessageTooLarge{2049, 2048}, "log message too large: 2049 bytes (max 2048)",
       "MessageTooLarge { len: 2049, limit: 2048 }"},
      {LogError::RateLimited{"roomwell.server", 30}, "log source 'roomwell.server' rate-limited (retry after 30s)",
       "RateLimited { src: \"roomwell.server\", retry_after_secs: 30 }"},
      {LogError::InvalidSrc{"a\"b\\c\n"}, "invalid log src 'a\"b\\c\n'", "InvalidSrc(\"a\\\"b\\\\c\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Logger, CreateTouchesNoFileAndNamesItsThread) {
  TempDir dir;
  ManualClock clock;
  const auto root = dir.path() / "not" / "yet";
  auto logger = make_logger(test_config(root, clock));
  ASSERT_TRUE(logger);
  // On Linux each thread has a directory under /proc/self/task whose comm file holds the thread's
  // name and a newline. The name may be set only after create has returned, so the scan is
  // repeated until it is found.
  auto named = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (read_file(task.path() / "comm") == "tavro-logger\n") return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(named));
  logger->shutdown();
  // Looking at the upper directory also catches a logger that created only part of the path.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "not"));
}

TEST(Logger, MessageSizeLimit) {
  TempDir dir;
  ManualClock clock;
  auto logger = make_logger(test_config(dir.path(), clock));
  EXPECT_TRUE(logger->log(record("s", std::string(2048, 'm'))).ok());
  const auto r = logger->log(record("s", std::string(2049, 'm')));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "log message too large: 2049 bytes (max 2048)");
  // The limit is on the text as given, before tabs and line breaks are replaced.
  EXPECT_TRUE(logger->log(record("s", std::string(2048, '\n'))).ok());
  logger->shutdown();
  const auto lines = lines_of(read_file(dir.path() / "s" / "07-15.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The message of 2048 letters is unchanged, so the line is the fixed fields plus 2048. The other
  // line is longer, as each of its line breaks grows to the four characters of [BR].
  EXPECT_EQ(lines[0].size(), std::string("1752537600\t0\t10\t-\t").size() + 2048);
  EXPECT_EQ(logger->stats().too_large, 1u);
}

TEST(Logger, SourceNames) {
  struct Case {
    std::string source;
    std::string error;        // empty: accepted
    std::string directory;    // where the accepted record's file lives
  };
  // An empty part outranks excess depth: "a..b.c.d" has both faults and is reported as invalid,
  // while "a.b.c.d" is reported as too deep with its number of parts.
  const std::vector<Case> cases = {
      {"", "invalid log src ''", ""},
      {"a..b", "invalid log src 'a..b'", ""},
      {".a", "invalid log src '.a'", ""},
      {"a.", "invalid log src 'a.'", ""},
      {"a/b", "invalid log src 'a/b'", ""},
      {"a\\b", "invalid log src 'a\\b'", ""},
      {"a..b.c.d", "invalid log src 'a..b.c.d'", ""},
      {"a.b.c.d", "log src 'a.b.c.d' has 4 parts, max is 3", ""},
      {"a.b.c.d.e.f", "log src 'a.b.c.d.e.f' has 6 parts, max is 3", ""},
      {"a.b.c", "", "a/b/c"},
      {"roomwell.server", "", "roomwell/server"},
      {"..", "invalid log src '..'", ""},
  };
  TempDir dir;
  ManualClock clock;
  auto logger = make_logger(test_config(dir.path(), clock));
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    const auto r = logger->log(record(c.source, "m"));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.source;
    } else {
      ASSERT_FALSE(r.ok()) << c.source;
      EXPECT_EQ(r.error().display(), c.error);
      ++refused;
    }
  }
  // The files are looked at only after this, when the writer has finished with the queue.
  logger->shutdown();
  for (const auto& c : cases) {
    if (!c.directory.empty()) {
      EXPECT_TRUE(std::filesystem::exists(dir.path() / c.directory / "07-15.log")) << c.source;
    }
  }
  // Both kinds of source error, invalid and too deep, go into the same counter.
  EXPECT_EQ(logger->stats().refused, refused);
}

TEST(Logger, ChecksRunInOrder) {
  // shut down, then size, then rate limit, then source name.
  struct Case {
    const char* name;
    bool shut_down;
    std::string source;
    std::size_t message_len;
    bool bucket_empty;
    std::string error;
  };
  // Each of the first three rows breaks more than one rule, and the error must come from the
  // earliest check. The last row shows that the bad name is reported once a token is available.
  const std::vector<Case> cases = {
      {"shut down before size", true, "a..b", 5000, true, "logger already shut down"},
      {"size before rate limit", false, "s", 2049, true, "log message too large: 2049 bytes (max 2048)"},
      {"rate limit before source name", false, "a..b", 10, true, "log source 'a..b' rate-limited (retry after 1s)"},
      {"source name with tokens left", false, "a..b", 10, false, "invalid log src 'a..b'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig config = test_config(dir.path(), clock);
    config.rate_limit = 100;
    config.burst = 1;
    auto logger = make_logger(config);
    // The burst is 1 and the clock does not move, so this one call empties the bucket. For "a..b"
    // the call is itself refused for its name, but it has already used the token.
    if (c.bucket_empty) (void)logger->log(record(c.source, "x"));
    if (c.shut_down) logger->shutdown();
    const auto r = logger->log(record(c.source, std::string(c.message_len, 'm')));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST(Logger, RateLimitPerSource) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  config.rate_limit = 100;
  auto logger = make_logger(config);
  auto accepted = [&](const std::string& src, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += logger->log(record(src, "m" + std::to_string(i))).ok() ? 1 : 0;
    return ok;
  };
  // The burst of 200 comes from the service values, so 200 calls pass within a single second.
  EXPECT_EQ(accepted("one", 200), 200);
  const auto r = logger->log(record("one", "201st"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "log source 'one' rate-limited (retry after 1s)");
  EXPECT_EQ(accepted("two", 200), 200);
  clock.set(kNow + 1);
  // One second at a rate of 100 adds 100 tokens to an empty bucket, so the last of the 101 calls
  // is refused.
  EXPECT_EQ(accepted("one", 101), 100);
  logger->shutdown();
  // The two are the 201st call for "one" and the last call after the refill; the 300 lines below
  // are 200 + 100.
  EXPECT_EQ(logger->stats().rate_limited, 2u);
  EXPECT_EQ(lines_of(read_file(dir.path() / "one" / "07-15.log")).size(), 300u);
  EXPECT_EQ(lines_of(read_file(dir.path() / "two" / "07-15.log")).size(), 200u);
}

TEST(Logger, LineFieldsAndTimestamp) {
  TempDir dir;
  ManualClock clock;
  auto logger = make_logger(test_config(dir.path(), clock));
  LogRecord tagged = record("s", "a\tb\r\nc\rd\ne", 30);
  tagged.tags = {" x ,y", "z"};
  tagged.origin = 42;
  // The time 1000 appears in the line, yet the record goes to the 07-15 file, which follows the
  // clock.
  tagged.timestamp = 1000;
  ASSERT_TRUE(logger->log(tagged).ok());
  ASSERT_TRUE(logger->log(record("s", "Loaded profile: ops", 10)).ok());  // timestamp 0: now
  logger->shutdown();
  EXPECT_EQ(read_file(dir.path() / "s" / "07-15.log"),
            "1000\t42\t30\txy,z\ta b[BR]c[BR]d[BR]e\n"
            "1752537600\t0\t10\t-\tLoaded profile: ops\n");
}

TEST(Logger, FileNameIsTheUtcDateOfTheLogCall) {
  struct Case {
    const char* name;
    std::uint64_t now;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"23:30 on 31 December", 1704065400, "12-31.log"},
      {"00:01 on 1 January", 1704067260, "01-01.log"},
      {"leap day", 1709164800, "02-29.log"},
  };
  TempDir dir;
  ManualClock clock;
  auto logger = make_logger(test_config(dir.path(), clock));
  for (const auto& c : cases) {
    // The first step moves the clock back from 2025 to 2023, so the file must be chosen from the
    // current reading for each call and not on the assumption that time only grows.
    clock.set(c.now);
    LogRecord r = record("s", c.name);
    r.timestamp = 5;  // the record's own time does not pick the file
    ASSERT_TRUE(logger->log(r).ok()) << c.name;
  }
  logger->shutdown();
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(dir.path() / "s" / c.file), std::string("5\t0\t10\t-\t") + c.name + "\n") << c.name;
  }
}

TEST(Logger, ShutdownWritesEverythingAndRefusesAfterwards) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  // With an hour between idle flushes, lines found in the file must have been written by the
  // shutdown.
  config.flush_interval = std::chrono::hours(1);
  auto logger = make_logger(config);
  // This stays below the queue capacity of 100000, so nothing is dropped even if the writer has
  // not yet taken a single record.
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(logger->log(record("s", std::to_string(i))).ok());
  logger->shutdown();
  const auto lines = lines_of(read_file(dir.path() / "s" / "07-15.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(lines.back(), "1752537600\t0\t10\t-\t" + std::to_string(kCount - 1));
  const auto r = logger->log(record("s", "late"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "logger already shut down");
  logger->shutdown();  // returns at once
  EXPECT_EQ(logger->stats().refused, 1u);
}

TEST(Logger, ReleasingTheLastHandleShutsDown) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  config.flush_interval = std::chrono::hours(1);
  auto logger = make_logger(config);
  ASSERT_TRUE(logger->log(record("s", "kept")).ok());
  // The file is read straight after this, so the destructor has to wait until the writer has
  // drained the queue and flushed its buffer.
  logger.reset();
  EXPECT_EQ(read_file(dir.path() / "s" / "07-15.log"), "1752537600\t0\t10\t-\tkept\n");
}

TEST(Logger, IdleFlushBringsTheFileUpToDate) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  config.flush_interval = std::chrono::milliseconds(20);
  auto logger = make_logger(config);
  const auto file = dir.path() / "roomwell" / "server" / "07-15.log";
  ASSERT_TRUE(logger->log(record("roomwell.server", "first")).ok());
  ASSERT_TRUE(logger->log(record("roomwell.server", "second")).ok());
  // There is no flush or shutdown before this point; only the 20 ms idle flush can bring the two
  // lines to disk.
  EXPECT_TRUE(eventually([&] { return lines_of(read_file(file)).size() == 2; }));
  logger->shutdown();
}

TEST(Logger, FullQueueDropsAndCountsByLevel) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  config.queue_capacity = 0;  // every push finds the queue full
  auto logger = make_logger(config);
  // Under the Drop policy a full queue is not an error for the caller: each call succeeds and the
  // loss shows only in the counters. The two records of level 0 count as low, level 10 as info,
  // and 30 and 254 as refused.
  for (std::uint8_t level : {0, 0, 10, 30, 254}) EXPECT_TRUE(logger->log(record("s", "m", level)).ok());
  logger->shutdown();
  const LoggerStats s = logger->stats();
  EXPECT_EQ(s.full_low, 2u);
  EXPECT_EQ(s.full_info, 1u);
  EXPECT_EQ(s.refused, 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));
}

TEST(Logger, BlockPolicyLosesNothing) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  // Two places for four producers make the queue fill up again and again, so the waiting path is
  // used and not just the normal one.
  config.queue_capacity = 2;
  config.overflow = OverflowPolicy::Block;
  auto logger = make_logger(config);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // running.
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!logger->log(record("s", std::to_string(t) + ":" + std::to_string(i))).ok()) ++failed;
      }
    });
  }
  for (auto& p : producers) p.join();
  logger->shutdown();
  EXPECT_EQ(failed.load(), 0);
  const auto lines = lines_of(read_file(dir.path() / "s" / "07-15.log"));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const LoggerStats s = logger->stats();
  EXPECT_EQ(s.full_low + s.full_info + s.refused, 0u);
}

TEST(Logger, ConcurrentProducersKeepLinesWhole) {
  TempDir dir;
  ManualClock clock;
  auto logger = make_logger(test_config(dir.path(), clock));
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes its own letter, so a line mixed from two records would contain two
        // letters. The 20000 records fit in the queue, so none may be missing either.
        EXPECT_TRUE(logger->log(record("s", std::string(50, static_cast<char>('a' + t)))).ok());
      }
    });
  }
  for (auto& p : producers) p.join();
  logger->shutdown();
  const LoggerStats s = logger->stats();
  EXPECT_EQ(s.full_low + s.full_info + s.refused, 0u);
  const auto lines = lines_of(read_file(dir.path() / "s" / "07-15.log"));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : lines) {
    // The message is the last field and contains no tab, so it begins after the last one. An empty
    // message fails the comparison below as well, since 50 characters are expected.
    const std::string msg = l.substr(l.rfind('\t') + 1);
    ASSERT_EQ(msg, std::string(50, msg[0]));
  }
}

TEST(Logger, LinesKeepTheOrderOfCallsAcrossThreads) {
  // Two threads take turns: each call happens after the other thread's previous one, so the
  // file must hold 0, 1, 2, ... although the records travel through different producer slots.
  TempDir dir;
  ManualClock clock;
  auto logger = make_logger(test_config(dir.path(), clock));
  constexpr int kTurns = 4000;
  std::atomic<int> next{0};
  auto player = [&](int parity) {
    for (int i = parity; i < kTurns; i += 2) {
      // The acquire load pairs with the release store below, so the other thread's log call has
      // finished before this one begins. Without that the order of the calls, and so of the lines,
      // would be undefined.
      while (next.load(std::memory_order_acquire) != i) {
      }
      // A fatal assertion would leave this function before the turn is passed on, and the other
      // thread would spin forever.
      EXPECT_TRUE(logger->log(record("s", std::to_string(i))).ok());
      next.store(i + 1, std::memory_order_release);
    }
  };
  std::thread even(player, 0), odd(player, 1);
  even.join();
  odd.join();
  logger->shutdown();
  const auto lines = lines_of(read_file(dir.path() / "s" / "07-15.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], "1752537600\t0\t10\t-\t" + std::to_string(i));
}

TEST(Logger, UnwritableLogRootReportsEachRecordAndGoesOn) {
  // Tests may run as root, where permission bits stop nothing: a regular file where the log
  // root directory must be makes every open fail the same way for any user.
  TempDir dir;
  write_file(dir.path() / "root-is-a-file", "x");
  ManualClock clock;
  std::string err;
  std::shared_ptr<Logger> logger;
  {
    StderrCapture cap(dir.path() / "stderr.txt");
    logger = make_logger(test_config(dir.path() / "root-is-a-file", clock));
    // The calls succeed because the file is opened later, on the writer thread; the failure can be
    // reported only on stderr.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(logger->log(record("roomwell.server", "m")).ok());
    // The wait is for at least three lines, and the exact count is checked afterwards, so both a
    // missing and a repeated report fail the test.
    EXPECT_TRUE(eventually([&] { return count_of(cap.text(), "\n") >= 3; }));
    err = cap.text();
    logger->shutdown();
  }
  const auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 3u) << err;
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with the prefix.
    EXPECT_EQ(l.rfind("tavro-logger: write failed: ", 0), 0u) << l;
    EXPECT_NE(l.find(" (os error "), std::string::npos) << l;
  }
}

TEST(Logger, PermissionDeniedWording) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir dir;
  // Read and execute without write lets the directory be entered but nothing be created in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ManualClock clock;
  std::string err;
  {
    // The capture file needs a directory of its own, as nothing can be created in the one under
    // test.
    TempDir err_dir;
    StderrCapture cap(err_dir.path() / "stderr.txt");
    auto logger = make_logger(test_config(dir.path(), clock));
    EXPECT_TRUE(logger->log(record("s", "m")).ok());
    EXPECT_TRUE(eventually([&] { return count_of(cap.text(), "\n") >= 1; }));
    err = cap.text();
    logger->shutdown();
  }
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(err, "tavro-logger: write failed: Permission denied (os error 13)\n");
}

TEST(Logger, FlushRequestReachesTheFile) {
  TempDir dir;
  ManualClock clock;
  LoggerConfig config = test_config(dir.path(), clock);
  config.flush_interval = std::chrono::hours(1);
  auto logger = make_logger(config);
  ASSERT_TRUE(logger->log(record("s", "m")).ok());
  logger->flush();
  // flush only asks the writer to act and may return before the data is on disk, so the file is
  // polled. The idle interval of an hour rules out a flush that merely happened by itself.
  EXPECT_TRUE(eventually([&] { return read_file(dir.path() / "s" / "07-15.log") == "1752537600\t0\t10\t-\tm\n"; }));
  logger->shutdown();
}

}  // namespace
}  // namespace roomwell::logwriter

namespace roomwell::logwriter {
namespace {

// A writer thread that ends on an exception (here: its file buffer cannot be allocated) says so
// once, every later record is refused with the reason, and shutdown still returns. Under the
// block policy a producer must not wait for a writer that will never take anything again.
TEST(Logger, AWriterThatStopsSaysSoRefusesLaterRecordsAndShutdownReturns) {
  for (const auto policy : {OverflowPolicy::Drop, OverflowPolicy::Block}) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig c = test_config(dir.path(), clock);
    // An array request of this size makes the test build's operator new[] throw std::bad_alloc,
    // which ends the writer thread when it needs its file buffer.
    c.write_buffer_size = testing::kAbsurdAllocation;
    c.overflow = policy;
    // With one place in the queue, a producer under the Block policy soon has to wait, and the
    // stopping writer must wake it.
    c.queue_capacity = 1;
    std::string err;
    std::optional<LogError> refusal;
    {
      StderrCapture cap(dir.path() / "stderr.txt");
      auto logger = make_logger(std::move(c));
      ASSERT_TRUE(logger);
      (void)logger->log(record("svc", "first"));
      // Records already accepted when the writer stops are lost; the next ones are refused.
      EXPECT_TRUE(eventually([&] {
        // Calls made before the writer has stopped may still succeed, so the loop goes on until
        // one is refused and keeps that error for the checks below.
        auto r = logger->log(record("svc", "later"));
        if (!r.ok()) refusal = r.error();
        return !r.ok();
      }));
      logger->shutdown();
      // The text is read after shutdown and compared whole, so a second report, or one made while
      // shutting down, would show up.
      err = cap.text();
    }
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->is<LogError::ChannelClosed>());
    EXPECT_EQ(refusal->display(), "logger channel closed: writer stopped: std::bad_alloc");
    EXPECT_EQ(err, "tavro-logger: writer stopped: std::bad_alloc\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "svc"));
  }
}

}  // namespace
}  // namespace roomwell::logwriter
