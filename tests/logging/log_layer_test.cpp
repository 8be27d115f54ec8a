/*
 * Feeds events straight to a LogLayer and compares what arrives on its two console descriptors and
 * in the logger's files. Files and pipes stand in for the console, so the tests can read the
 * output or make writes fail. Trace, Debug and Info go to the first descriptor, Warn and Error to
 * the second, and the logger gets them all. File contents are read only after the logger's
 * shutdown, which writes out what is still queued.
 */
#include "log_layer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "roomwell/logwriter/logger.hpp"

namespace roomwell::logging::detail {
namespace {

// Owns a unique directory and deletes it with its contents at the end of the scope. Declare it
// before the objects that write into it, since destruction runs in reverse order.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "roomwell-logging-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the name has to be a writable string, and the
    // real path is known only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int open_file(const std::filesystem::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

// Returns null, with a test failure recorded, if the logger cannot be created.
std::shared_ptr<logwriter::Logger> make_logger(const std::filesystem::path& root) {
  auto config = logwriter::LoggerConfig::service(root);
  // Without a rate limit, the number of file lines depends only on the events sent, which the
  // tests count.
  config.rate_limit.reset();
  auto r = logwriter::Logger::create(std::move(config));
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : nullptr;
}

// Lines of every day file below `dir`, in file-name order.
std::vector<std::string> file_lines(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // directory_iterator promises no order, so lines from two files could otherwise swap places
  // between runs.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::istringstream in(read_all(f));
    for (std::string l; std::getline(in, l);) out.push_back(l);
  }
  return out;
}

// Trace and Debug share code 0, so a file line cannot tell them apart; only the console prefix
// does.
TEST(LogLayer, LevelCodes) {
  EXPECT_EQ(LogLayer::level_code(Level::Trace), 0);
  EXPECT_EQ(LogLayer::level_code(Level::Debug), 0);
  EXPECT_EQ(LogLayer::level_code(Level::Info), 10);
  EXPECT_EQ(LogLayer::level_code(Level::Warn), 30);
  EXPECT_EQ(LogLayer::level_code(Level::Error), 254);
}

TEST(LogLayer, ConsoleStreamAndFileLine) {
  struct Case {
    Level level;
    std::string message;
    bool to_stderr;
    std::string console;
    std::string file_tail;  // after "<timestamp>\t"
  };
  // In a file line the second column is the level code. The cut of 3000 characters leaves 2036
  // plus the 12 bytes of the marker, 2048 in all, and a message of exactly 2048 passes whole.
  const std::vector<Case> cases = {
      {Level::Info, "Loaded profile: ops", false, "[INFO] Loaded profile: ops\n", "0\t10\t-\tLoaded profile: ops"},
      {Level::Trace, "t", false, "[TRACE] t\n", "0\t0\t-\tt"},
      {Level::Debug, "RPC request", false, "[DEBUG] RPC request\n", "0\t0\t-\tRPC request"},
      {Level::Warn, "degraded", true, "[WARN] degraded\n", "0\t30\t-\tdegraded"},
      {Level::Error, "Connection error: reset", true, "[ERROR] Connection error: reset\n", "0\t254\t-\tConnection error: reset"},
      // The console line takes the file line's replacements: a message never makes two lines.
      {Level::Info, "two\nlines\tand tab", false, "[INFO] two[BR]lines and tab\n", "0\t10\t-\ttwo[BR]lines and tab"},
      {Level::Error, "x\r\n[ERROR] forged\rtoo", true, "[ERROR] x[BR][ERROR] forged[BR]too\n",
       "0\t254\t-\tx[BR][ERROR] forged[BR]too"},
      // Escapes, other C0 and C1 controls and the other line breaks: replaced in both.
      {Level::Warn, "v1\x1b]0;pwned\x07\x1b[2J \xc2\x9b" "1m\xc2\x85next\xe2\x80\xa8\x0b\x7f|", true,
       "[WARN] v1 ]0;pwned  [2J  1m[BR]next[BR][BR] |\n", "0\t30\t-\tv1 ]0;pwned  [2J  1m[BR]next[BR][BR] |"},
      // Over the logger's limit: the console shows it all, the file gets it cut with a marker.
      {Level::Warn, std::string(3000, 'w'), true, "[WARN] " + std::string(3000, 'w') + "\n",
       "0\t30\t-\t" + std::string(2036, 'w') + " [truncated]"},
      {Level::Info, std::string(2048, 'x'), false, "[INFO] " + std::string(2048, 'x') + "\n",
       "0\t10\t-\t" + std::string(2048, 'x')},
  };
  TempDir dir;
  auto logger = make_logger(dir.path / "logs");
  const int out = open_file(dir.path / "out.txt");
  const int err = open_file(dir.path / "err.txt");
  const LogLayer layer(logger, "roomwell.server", out, err);
  std::string want_out, want_err;
  std::vector<std::string> want_file;
  // These fields go with each event, yet no expected line contains them: the layer prints the
  // message alone.
  const std::vector<Field> fields = {{"method", "health"}};
  for (const auto& c : cases) {
    // Expected text is collected in the order of the events, because each output is later compared
    // as one whole.
    layer.on_event(Event{c.level, "tavro_roomwell_server::profile", c.message, &fields});
    (c.to_stderr ? want_err : want_out) += c.console;
    want_file.push_back(c.file_tail);
  }
  ::close(out);
  ::close(err);
  logger->shutdown();
  EXPECT_EQ(read_all(dir.path / "out.txt"), want_out);
  EXPECT_EQ(read_all(dir.path / "err.txt"), want_err);
  // The dot in the name "roomwell.server" becomes a directory level below the logger's root.
  const auto lines = file_lines(dir.path / "logs" / "roomwell" / "server");
  ASSERT_EQ(lines.size(), want_file.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The timestamp differs on every run, so it is split off and checked against a lower bound,
    // while the rest must match exactly.
    const std::size_t tab = lines[i].find('\t');
    EXPECT_GT(std::stoull(lines[i].substr(0, tab)), 1600000000u) << lines[i];  // the current time
    EXPECT_EQ(lines[i].substr(tab + 1), want_file[i]);
  }
}

TEST(LogLayer, ConsoleFailuresStopNothing) {
  // With the default action, writing to the broken pipe would kill the process before write could
  // return an error.
  std::signal(SIGPIPE, SIG_IGN);  // as the service does at start-up
  int closed_pipe[2];
  ASSERT_EQ(::pipe(closed_pipe), 0);
  ::close(closed_pipe[0]);  // writes fail with EPIPE
  int full_pipe[2];
  // Non-blocking mode makes a write to the full pipe fail at once; otherwise the loop below would
  // hang when the pipe fills up.
  ASSERT_EQ(::pipe2(full_pipe, O_NONBLOCK), 0);
  const std::string filler(1 << 16, 'f');
  // Partial writes count as progress, so this ends only when the pipe takes no more.
  while (::write(full_pipe[1], filler.data(), filler.size()) > 0) {
  }
  TempDir dir;
  auto logger = make_logger(dir.path);
  struct Case {
    const char* name;
    int fd;
  };
  const std::vector<Case> cases = {{"closed descriptor", -1}, {"broken pipe", closed_pipe[1]}, {"full stream", full_pipe[1]}};
  const std::vector<Field> none;
  for (const auto& c : cases) {
    // One descriptor serves as both streams, so the level of the event does not matter here.
    const LogLayer layer(logger, "s", c.fd, c.fd);
    layer.on_event(Event{Level::Info, "t", c.name, &none});
  }
  logger->shutdown();
  // No console write could succeed, yet each of the three events must have its line in the file.
  EXPECT_EQ(file_lines(dir.path / "s").size(), cases.size());
  ::close(closed_pipe[1]);
  ::close(full_pipe[0]);
  ::close(full_pipe[1]);
}

TEST(LogLayer, WithoutLoggerOnlyTheConsole) {
  TempDir dir;
  const int out = open_file(dir.path / "out.txt");
  // A null logger is allowed and simply leaves out the file part.
  const LogLayer layer(nullptr, "roomwell.server", out, out);
  const std::vector<Field> none;
  layer.on_event(Event{Level::Info, "t", "hello", &none});
  ::close(out);
  EXPECT_EQ(read_all(dir.path / "out.txt"), "[INFO] hello\n");
}

}  // namespace
}  // namespace roomwell::logging::detail
