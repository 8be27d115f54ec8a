/*
 * Checks how directive text becomes a Filter and how that filter decides on a level and target.
 * The text is split at commas into target=level pieces or bare levels, and a bad piece is dropped
 * with a notice. The longest matching target decides, and where nothing matches the event is off.
 * The last test goes through the TAVRO_LOG variable and stderr, both shared by the whole process,
 * so each case sets them up before from_env and puts the descriptor back before checking.
 */
#include "roomwell/logging/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace roomwell::logging {
namespace {

using L = Level;
constexpr std::string_view kRpc = "tavro_roomwell_server::rpc_handler";
constexpr std::string_view kProfile = "tavro_roomwell_server::profile";

// What the service builds from a value of the variable.
Filter service_filter(std::string_view env, std::vector<std::string>* notices = nullptr) {
  // With no notices vector given, bad pieces are still skipped and just go unreported; the table
  // below relies on that.
  Filter f = Filter::parse(env, notices);
  // This has to follow parsing, so that Info wins for the exact service target:
  // "tavro_roomwell_server=off" still ends at Info, while a longer target such as the rpc_handler
  // module keeps its own level.
  f.add_directive({std::string(kServiceTarget), Threshold::Info});
  return f;
}

// One question put to the filter built from `env`. Several rows share a text to test both sides of
// a threshold: "debug" lets Debug through for hyper::client but not Trace.
struct Case {
  const char* env;
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(Filter, ServiceFilterFromVariableValues) {
  const std::vector<Case> cases = {
      // Unset: the service's own modules at INFO and above, nothing from libraries.
      {"", L::Debug, kRpc, false},
      {"", L::Info, kProfile, true},
      {"", L::Warn, "tavro_roomwell_server", true},
      {"", L::Error, kRpc, true},
      {"", L::Error, "hyper::client", false},
      {"", L::Info, "tavro_roomwell_serverx", false},  // module boundary, not a text prefix
      {"", L::Info, "tavro_roomwell", false},
      // A more specific directive stays in force.
      {"tavro_roomwell_server::rpc_handler=debug", L::Debug, kRpc, true},
      {"tavro_roomwell_server::rpc_handler=debug", L::Debug, "tavro_roomwell_server::rpc_handler::batch", true},
      {"tavro_roomwell_server::rpc_handler=debug", L::Trace, kRpc, false},
      {"tavro_roomwell_server::rpc_handler=debug", L::Debug, kProfile, false},
      {"tavro_roomwell_server::rpc_handler=DeBuG", L::Debug, kRpc, true},
      // The added directive replaces one for exactly its own target.
      {"tavro_roomwell_server=warn", L::Info, kProfile, true},
      {"tavro_roomwell_server=off", L::Info, "tavro_roomwell_server", true},
      // A bare level reaches libraries, not the service's own target.
      {"debug", L::Debug, "hyper::client", true},
      {"debug", L::Trace, "hyper::client", false},
      {"debug", L::Debug, kProfile, false},
      {"debug", L::Info, kProfile, true},
      {"off", L::Error, "hyper", false},
      // Longest matching target decides.
      {"hyper=warn,hyper::client=trace", L::Trace, "hyper::client::pool", true},
      {"hyper=warn,hyper::client=trace", L::Info, "hyper::server", false},
      {"hyper=warn,hyper::client=trace", L::Warn, "hyper", true},
      {"hyper::client=trace,hyper=warn", L::Trace, "hyper::client", true},
      // Bad pieces are skipped, the rest is kept.
      {"foo=bar,tavro_roomwell_server=info", L::Info, kProfile, true},
      {"foo=bar,hyper=info", L::Info, "hyper", true},
      {"foo=bar", L::Trace, "foo", false},
      {" hyper = INFO , ,", L::Info, "hyper", true},
  };
  // A fresh filter per row keeps directives of one case from reaching the next.
  for (const auto& c : cases) {
    const Filter f = service_filter(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "TAVRO_LOG='" << c.env << "' " << level_name(c.level) << " " << c.target;
  }
}

// Without directives even errors are off. The Info default of the service comes from the added
// directive, not from an empty filter.
TEST(Filter, NoDirectiveNothingEnabled) {
  const Filter f;
  EXPECT_FALSE(f.enabled(L::Error, "anything"));
  EXPECT_FALSE(Filter::parse("", nullptr).enabled(L::Error, "x"));
}

TEST(Filter, NoticesNameThePieceAndTheReason) {
  // `directives` counts the pieces that were kept, so a row shows both what was reported and what
  // survived.
  struct NoticeCase {
    const char* text;
    std::vector<std::string> notices;
    std::size_t directives;
  };
  // A piece is split at its first '=', so "a=info=debug" complains about the level 'info=debug'.
  // Blank pieces vanish without a notice: ",, info ," gives one directive and no message.
  const std::vector<NoticeCase> cases = {
      {"foo=bar,tavro_roomwell_server=info",
       {"ignoring log directive 'foo=bar': invalid level 'bar' (expected trace, debug, info, warn, error or off)"},
       1},
      {"=info", {"ignoring log directive '=info': missing target before '='"}, 0},
      {"verbose",
       {"ignoring log directive 'verbose': not a level (expected trace, debug, info, warn, error or off, or "
        "target=level)"},
       0},
      {"a b=info,x[span]=debug",
       {"ignoring log directive 'a b=info': invalid target 'a b'", "ignoring log directive 'x[span]=debug': invalid target 'x[span]'"},
       0},
      {"a=info=debug",
       {"ignoring log directive 'a=info=debug': invalid level 'info=debug' (expected trace, debug, info, warn, error or "
        "off)"},
       0},
      {"a=", {"ignoring log directive 'a=': invalid level '' (expected trace, debug, info, warn, error or off)"}, 0},
      {",, info ,", {}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    const Filter f = Filter::parse(c.text, &notices);
    // The whole list is compared, so the notices must also come in the order of the pieces.
    EXPECT_EQ(notices, c.notices) << c.text;
    EXPECT_EQ(f.directives().size(), c.directives) << c.text;
  }
}

TEST(Filter, SameTargetReplacesOthersStay) {
  // The bare "debug" is stored as a directive with an empty target, which matches any target when
  // nothing longer does.
  Filter f = Filter::parse("a=trace,a::b=error,debug", nullptr);
  f.add_directive({"a", Threshold::Warn});
  f.add_directive({"", Threshold::Error});
  // Both additions replace an entry with the same target, so the count stays at 3: "a" at Warn,
  // "a::b" at Error and the empty target at Error.
  ASSERT_EQ(f.directives().size(), 3u);
  EXPECT_FALSE(f.enabled(L::Info, "a"));
  // "a::c" has no entry of its own and falls back to "a", while "a::b" below keeps its stricter
  // level and "z" falls through to the empty target.
  EXPECT_TRUE(f.enabled(L::Warn, "a::c"));
  EXPECT_FALSE(f.enabled(L::Warn, "a::b"));
  EXPECT_FALSE(f.enabled(L::Warn, "z"));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Filter, FromEnvironment) {
  // `notice` is the complete text expected on stderr, line end included; empty means that nothing
  // may be written.
  struct EnvCase {
    const char* name;
    const char* value;  // null: unset
    std::string notice;
    Level level;
    std::string_view target;
    bool enabled;
  };
  const std::vector<EnvCase> cases = {
      {"unset", nullptr, "", L::Debug, kRpc, false},
      {"unset keeps INFO", nullptr, "", L::Info, kProfile, true},
      {"module debug", "tavro_roomwell_server::rpc_handler=debug", "", L::Debug, kRpc, true},
      {"not UTF-8 counts as empty", "\xFF" "debug", "", L::Debug, "lib", false},
      {"bad piece", "foo=bar,lib=debug",
       "ignoring log directive 'foo=bar': invalid level 'bar' (expected trace, debug, info, warn, error or off)\n",
       L::Debug, "lib", true},
      {"a bad piece cannot forge a line", "x\n[ERROR] forged=1,lib=debug",
       "ignoring log directive 'x[BR][ERROR] forged=1': invalid target 'x[BR][ERROR] forged'\n", L::Debug, "lib",
       true},
  };
  // The process id keeps test processes running at the same time from sharing this file.
  const auto err_file = std::filesystem::temp_directory_path() / ("roomwell-filter-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("TAVRO_LOG", c.value, 1);
    } else {
      ::unsetenv("TAVRO_LOG");
    }
    // The copy is the only way back to the real stderr once descriptor 2 is replaced. Redirecting
    // the descriptor itself catches output whichever way it is written.
    const int saved = ::dup(STDERR_FILENO);
    // Truncating on each open leaves just the current case's notices in the file.
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Only this call runs while stderr is redirected; the checks come after the restore, so their
    // failure messages reach the real console.
    const Filter f = Filter::from_env();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(read_all(err_file), c.notice) << c.name;
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.name;
    // Whatever the variable holds, the service's own target must stay on at Info.
    EXPECT_TRUE(f.enabled(L::Info, "tavro_roomwell_server")) << c.name;
  }
  ::unsetenv("TAVRO_LOG");
  std::filesystem::remove(err_file);
}

}  // namespace
}  // namespace roomwell::logging
