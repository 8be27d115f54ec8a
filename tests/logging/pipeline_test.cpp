/*
 * Runs the logging path from end to end: a filter from the environment, a real logger, the free
 * logging functions, and then stdout, stderr and the log files compared with what was sent.
 * install_pipeline succeeds once per process, so everything sits in one test whose order matters.
 * It checks the state before installation, installs, logs with the console redirected, and reads
 * the files after the logger's shutdown. A LogCapture in the middle shows how a temporary filter
 * acts on the installed pipeline.
 */
#include "roomwell/logging/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "roomwell/logging/test_capture.hpp"
#include "roomwell/logwriter/logger.hpp"

namespace roomwell::logging {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points descriptors 1 and 2 at files while alive.
class ConsoleRedirect {
 public:
  explicit ConsoleRedirect(const std::filesystem::path& dir) : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    // Text buffered before the switch has to leave now, or it would end up in the test's files.
    std::fflush(stdout);
    std::fflush(stderr);
    // These copies keep the real console open while descriptors 1 and 2 point elsewhere; the
    // destructor needs them to switch back.
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    redirect(out_, STDOUT_FILENO);
    redirect(err_, STDERR_FILENO);
  }
  ~ConsoleRedirect() {
    // Flushing before the restore sends text buffered during the redirect to the files and not to
    // the real console.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
  }
  // This reads the file as it stands and flushes nothing, so text still held in a stdio buffer
  // would be absent.
  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

 private:
  static void redirect(const std::filesystem::path& p, int fd) {
    const int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  std::filesystem::path out_, err_;
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(Pipeline, InstalledOnceWithTheServiceFilterAndARealLogger) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "roomwell-pipeline-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;

  EXPECT_FALSE(enabled(Level::Error, targets::kServer));  // nothing before installation

  ::unsetenv("TAVRO_LOG");
  // TAVRO_LOG was cleared just above, so the developer's own setting cannot change the filter
  // built below.
  auto config = logwriter::LoggerConfig::service(dir / "logs");
  auto created = logwriter::Logger::create(config);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<logwriter::Logger> logger = created.value();
  ASSERT_TRUE(install_pipeline(Filter::from_env(), logger, "roomwell.server"));
  // A refused second call must leave the first pipeline in place. Its empty filter would turn
  // everything off, which the Info check below would reveal.
  EXPECT_FALSE(install_pipeline(Filter(), nullptr, "other"));

  EXPECT_FALSE(enabled(Level::Debug, targets::kRpcHandler));
  EXPECT_TRUE(enabled(Level::Info, targets::kProfile));
  EXPECT_FALSE(enabled(Level::Error, "hyper"));

  std::string out, err;
  {
    ConsoleRedirect console(dir);
    debug(targets::kRpcHandler, "RPC request");
    info(targets::kProfile, "Loaded profile: ops");
    warn(targets::kServer, "profile check failed");
    error(targets::kServer, "Connection error: reset");
    info(targets::kServer, "line one\nline two");
    emit(Level::Info, targets::kRpcHandler, "with fields", {{"method", "health"}});
    info("hyper::client", "library noise");
    {
      // A capture swaps the filter for its own and still feeds the installed layer.
      LogCapture cap("tavro_roomwell_server::rpc_handler=debug");
      // The capture's filter replaces the installed one and does not add to it. This event is
      // recorded and also printed, while the Info event after it is lost to both, although the
      // service filter alone would admit it.
      debug(targets::kRpcHandler, "captured debug");
      info(targets::kProfile, "outside the capture filter");
      EXPECT_EQ(cap.events().size(), 1u);
    }
    // The capture has ended, so Debug is off again and this text must appear in none of the
    // outputs.
    debug(targets::kRpcHandler, "RPC request again");
    out = console.out();
    err = console.err();
  }
  // Comparing after the redirect has ended lets a failure report reach the real console.
  EXPECT_EQ(out,
            "[INFO] Loaded profile: ops\n"
            "[INFO] line one[BR]line two\n"
            "[INFO] with fields\n"
            "[DEBUG] captured debug\n");
  EXPECT_EQ(err,
            "[WARN] profile check failed\n"
            "[ERROR] Connection error: reset\n");

  logger->shutdown();  // the layer's handle stays; shutting down writes what is queued
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs" / "roomwell" / "server")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> tails;
  for (const auto& f : files) {
    EXPECT_EQ(f.extension(), ".log");
    std::istringstream in(read_all(f));
    // Everything up to the first tab is the timestamp, which cannot be predicted.
    for (std::string l; std::getline(in, l);) tails.push_back(l.substr(l.find('\t') + 1));
  }
  // The file holds the events of both streams in the order they were sent. Dropped events leave no
  // line, and the captured debug event is there with code 0.
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "0\t10\t-\tLoaded profile: ops",
                       "0\t30\t-\tprofile check failed",
                       "0\t254\t-\tConnection error: reset",
                       "0\t10\t-\tline one[BR]line two",
                       "0\t10\t-\twith fields",
                       "0\t0\t-\tcaptured debug",
                   }));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace roomwell::logging
