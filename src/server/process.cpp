#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "roomwell/logging/log.hpp"
#include "roomwell/logging/pipeline.hpp"
#include "roomwell/logwriter/logger.hpp"
#include "roomwell/profile/paths.hpp"
#include "roomwell/server/run_service.hpp"

namespace roomwell::server {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kBlockingThreads = 4;

// One write per line, so the line never interleaves with another thread's output.
void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A descriptor 0-2 that is not open would otherwise be taken by the first socket or log file,
// and a stray write to "standard error" would land in it.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      (void)::dup2(null_fd, fd);
      (void)::close(null_fd);
    }
  }
}

// Console lines must reach a file or pipe (a journal) as they happen, not when a block fills.
void line_buffer_stdout() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

// A write to a connection whose client has gone then fails on that connection alone.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGPIPE, &action, nullptr);
}

// Every connection takes a descriptor; the soft limit (often 1024) is far below what the
// hard limit allows.
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors() {
  for (int count = 1024; count <= (1 << 16); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int found = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return found > 0 ? static_cast<std::size_t>(found) : 1;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;  // EINVAL: the mask is larger than `count` processors
  }
  const unsigned hint = std::thread::hardware_concurrency();
  return hint > 0 ? hint : 1;
}

// Runs `ioc` until it is stopped. A handler that throws is a bug elsewhere; it is logged and the
// thread goes on serving its other connections.
void run_until_stopped(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logging::error(logging::targets::kServer, std::string("Uncaught error in a task: ") + e.what());
    } catch (...) {
      logging::error(logging::targets::kServer, "Uncaught error in a task");
    }
  }
}

// The I/O threads, each with its own io_context (a connection lives on one thread and needs no
// strand), the blocking pool, and the main thread's io_context for start-up and accepting.
class Runtime {
 public:
  static std::variant<std::unique_ptr<Runtime>, std::string> build(std::size_t io_threads) {
    auto runtime = std::unique_ptr<Runtime>(new Runtime());
    try {
      runtime->start(io_threads);
    } catch (const std::exception& e) {
      runtime->stop();
      return std::string(e.what());
    }
    return runtime;
  }

  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  ServiceRuntime handles() {
    ServiceRuntime handles;
    handles.main = &main_;
    for (auto& ioc : io_) handles.io.push_back(ioc.get());
    handles.blocking = blocking_->get_executor();
    return handles;
  }

  asio::io_context& main() { return main_; }

  // Stops every thread and waits for it. Pending tasks are destroyed with the io_contexts.
  void stop() {
    guards_.clear();
    for (auto& ioc : io_) ioc->stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
    if (blocking_) {
      blocking_->stop();
      blocking_->join();
    }
  }

 private:
  Runtime() : main_(1) {}

  void start(std::size_t io_threads) {
    // A timer makes each io_context create its reactor (epoll, eventfd, timerfd) now: a shortage
    // of descriptors then fails here, not at the first connection handed to that thread.
    asio::steady_timer{main_};
    for (std::size_t i = 0; i < io_threads; ++i) {
      io_.push_back(std::make_unique<asio::io_context>(1));
      asio::steady_timer{*io_.back()};
      guards_.push_back(asio::make_work_guard(*io_.back()));
    }
    blocking_.emplace(kBlockingThreads);
    for (std::size_t i = 0; i < io_threads; ++i) {
      asio::io_context* ioc = io_[i].get();
      threads_.emplace_back([ioc] {
        (void)::pthread_setname_np(::pthread_self(), "roomwell-io");
        run_until_stopped(*ioc);
      });
    }
  }

  asio::io_context main_;
  std::vector<std::unique_ptr<asio::io_context>> io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::optional<asio::thread_pool> blocking_;
};

// The start-up task: logging, the socket path, then run_service. Returns the exit status;
// `logger` receives the file logger so the process can drain it on the way out.
asio::awaitable<int> start_service(ServiceRuntime runtime, std::shared_ptr<logwriter::Logger>* logger) {
  auto created = logwriter::Logger::create(logwriter::LoggerConfig::service(profile::log_dir()));
  if (!created.ok()) {
    write_stderr_line("Error: " + created.error().display());
    co_return 1;
  }
  *logger = created.value();
  if (!logging::install_pipeline(logging::Filter::from_env(), created.value(), "roomwell.server")) {
    write_stderr_line("failed to set global default subscriber");
    co_return 1;
  }

  auto dir = profile::socket_dir();
  if (const auto* missing = std::get_if<profile::HomeMissing>(&dir)) {
    write_stderr_line("HOME must be set: " + missing->reason);
    co_return 1;
  }
  auto path = profile::socket_path();
  if (const auto* missing = std::get_if<profile::HomeMissing>(&path)) {
    write_stderr_line("HOME must be set: " + missing->reason);
    co_return 1;
  }

  auto failure = co_await run_service(std::get<std::filesystem::path>(std::move(path)),
                                      std::get<std::filesystem::path>(std::move(dir)), std::move(runtime));
  if (!failure) co_return 0;
  write_stderr_line("Error: " + *failure);
  co_return 1;
}

}  // namespace

int run_process() {
  open_missing_standard_streams();
  line_buffer_stdout();
  ignore_broken_pipes();
  raise_open_files_limit();

  auto built = Runtime::build(available_processors());
  if (auto* reason = std::get_if<std::string>(&built)) {
    write_stderr_line("Failed building the Runtime: " + *reason);
    return 1;
  }
  auto& runtime = *std::get<std::unique_ptr<Runtime>>(built);

  // SIGTERM (systemctl stop) or SIGINT (Ctrl-C) asks for the way out; a second one during it ends
  // the process at once.
  auto stop = std::make_shared<StopRequest>(runtime.main());
  asio::signal_set signals(runtime.main(), SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (stop->requested()) std::_Exit(1);
    stop->request();
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  int status = 1;
  std::shared_ptr<logwriter::Logger> logger;
  ServiceRuntime handles = runtime.handles();
  handles.stop = stop;
  asio::co_spawn(runtime.main(), start_service(std::move(handles), &logger),
                 [&status, &runtime](std::exception_ptr failure, int exit_status) {
                   status = exit_status;
                   if (failure) {
                     status = 1;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       write_stderr_line(std::string("Error: ") + e.what());
                     } catch (...) {
                       write_stderr_line("Error: unknown failure");
                     }
                   }
                   runtime.main().stop();
                 });
  run_until_stopped(runtime.main());
  // A second signal while the threads and the log writer finish still ends the process at once.
  boost::system::error_code ignored;
  signals.cancel(ignored);
  struct sigaction immediate {};
  immediate.sa_handler = [](int) { std::_Exit(1); };
  sigemptyset(&immediate.sa_mask);
  (void)::sigaction(SIGTERM, &immediate, nullptr);
  (void)::sigaction(SIGINT, &immediate, nullptr);
  runtime.stop();
  // The pipeline keeps the logger for ever, so nothing else would write out its last lines.
  if (logger) logger->shutdown();
  if (status == 0) {
    // After a stop: every record is in its file. Transfers abandoned by the logout's time limit
    // may still sit in the curl thread; tearing down the runtime around them buys nothing.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return status;
}

}  // namespace roomwell::server
