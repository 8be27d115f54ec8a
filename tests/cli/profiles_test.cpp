// tavro-roomwell profiles add | test | remove as a newcomer meets them: a daemon started on a
// fresh HOME (only the implicit profile), a scripted homeserver, pipes for scripts and a
// pseudo-terminal for the password prompt.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_runner.hpp"
#include "daemon.hpp"
#include "fake_synapse.hpp"
#include "roomwell/fakes/fake_homeserver.hpp"
#include "shared_daemon.hpp"

namespace roomwell::clitest {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHomeserver;
using fakes::Reply;
using json = nlohmann::json;

using blackbox::kLogin;

// Plain substring search; an empty needle would match any text.
bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }
std::string describe(const CliRun& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// The tests share one scripted homeserver and one daemon, so files and recorded requests carry
// over from step to step. The tests that add a profile remove it again before they end.
class ProfileCommands : public blackbox::HomeserverSuite<> {
 protected:
  // begin() has to come first because hs_ is used right after it. The login reply is the same
  // whatever password is sent, so a successful login proves nothing about the password; the tests
  // read the recorded requests for that.
  static void SetUpTestSuite() {
    begin();
    hs_->on("GET", "/_matrix/federation/v1/version",
            Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.67.0"}}}}));
    hs_->on("POST", kLogin, Reply::json(200, {{"access_token", "tok"}, {"user_id", "@admin:example.org"}}));
    start();
  }
  // The requests of earlier tests stay recorded.
  void SetUp() override { ASSERT_TRUE(listening_) << daemon_->out() << daemon_->err(); }

  // HOME is the daemon's own home, so the command writes its files where the running service looks
  // for them.
  static Env env() { return {{"HOME", daemon_->home().string()}, {"TZ", "UTC"}, {"TERM", "xterm"}, {"NO_COLOR", "1"}}; }
  static CliRun cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_cli(args, env(), input);
  }
  static fs::path file(const std::string& name) { return daemon_->home() / "tavro/cfg/matrix" / (name + ".toml"); }
  // Lists the passwords of all logins recorded so far, oldest first, which is why the tests look
  // at back(). A login without a password shows up as "?" and cannot pass for a correct one.
  static std::vector<std::string> login_passwords() {
    std::vector<std::string> out;
    for (const auto& r : hs_->requests("POST", kLogin)) out.push_back(r.json().value("password", std::string("?")));
    return out;
  }
  // Parsing is told not to throw, so output that is not JSON gives a discarded value here instead
  // of an exception from the parser.
  static json profiles() { return json::parse(cli({"--json", "profiles"}).out, nullptr, false); }
};

// One profile goes through its whole life in order: added, refused, replaced, tested and removed.
// Each step relies on the state the one before left, and the end returns to the implicit profile.
TEST_F(ProfileCommands, AddWritesAPrivateFileTheServiceLoadsAtOnce) {
  // A fresh start has the implicit profile only; its empty user name shows as "-".
  const CliRun before = cli({"profiles"});
  EXPECT_TRUE(has(before.out, "local  http://127.0.0.1:6167  -     no")) << describe(before);

  // A quote, a backslash, a blank and a non-ASCII letter: characters that get lost or changed if
  // the TOML file or the JSON login request is not escaped properly.
  const std::string password = "p\"a\\ss w\xC3\xB6rd";
  // The added newline ends the input line and is not part of the password, as the comparison with
  // the recorded login shows.
  const CliRun added = cli({"profiles", "add", "example", "--url", hs_->url(), "--user", "admin", "--password-stdin"},
                           password + "\n");
  ASSERT_EQ(added.status, 0) << describe(added);
  // The output is compared whole, except that the login line may take either of two forms; the
  // expected text picks the form from what was printed.
  EXPECT_EQ(added.out, "Wrote " + file("example").string() + " (mode 0600).\n"
                       "The service loaded profile 'example'.\n"
                       "Profile 'example': " + hs_->url() + "\n"
                       "  homeserver: reachable, server name Synapse, version 1.67.0\n" +
                       (has(added.out, "login: active") ? "  login: active as admin\n" : "  login: not reported by this service\n"));
  // Looks for the non-ASCII piece alone, which would be found even if the quote and backslash had
  // been printed in escaped form.
  EXPECT_FALSE(has(added.out + added.err, "w\xC3\xB6rd"));
  struct stat st {};
  ASSERT_EQ(::stat(file("example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password reached the homeserver byte for byte.
  EXPECT_EQ(login_passwords().back(), password);
  EXPECT_EQ(profiles().size(), 1u) << "the implicit profile goes once a file loads";
  EXPECT_EQ(profiles()[0]["name"], "example");

  // An existing name is kept unless --replace; nothing is asked first.
  const CliRun again = cli({"profiles", "add", "example", "--url", hs_->url(), "--user", "other", "--password-stdin"}, "x\n");
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_EQ(again.err, "error: profile file " + file("example").string() + " exists (give --replace to overwrite it)\n");
  // Still "admin", not "other": the refused command changed neither the file nor what the service
  // has loaded.
  EXPECT_EQ(profiles()[0]["username"], "admin");

  // With both options the two secrets share standard input, one per line, password first. The
  // login recorded with "pw-2" confirms that order.
  const CliRun replaced = cli({"profiles", "add", "example", "--url", hs_->url(), "--user", "other", "--password-stdin",
                               "--registration-token-stdin", "--admin-api", "synapse", "--replace"},
                              "pw-2\nreg-token\n");
  EXPECT_EQ(replaced.status, 0) << describe(replaced);
  EXPECT_EQ(profiles()[0]["username"], "other");
  EXPECT_EQ(profiles()[0]["has_registration_token"], true);
  EXPECT_EQ(profiles()[0]["admin_api"], "synapse");
  EXPECT_EQ(login_passwords().back(), "pw-2");

  const CliRun tested = cli({"profiles", "test", "example"});
  EXPECT_EQ(tested.status, 0) << describe(tested);
  EXPECT_TRUE(has(tested.out, "  homeserver: reachable, server name Synapse, version 1.67.0\n")) << tested.out;

  // Removing asks; without a terminal it needs --yes.
  const CliRun refused = cli({"profiles", "remove", "example"});
  // Status 2 marks a command that cannot run as given, while the existing file above gave status
  // 1.
  EXPECT_EQ(refused.status, 2) << describe(refused);
  EXPECT_TRUE(fs::exists(file("example")));
  const CliRun removed = cli({"profiles", "remove", "example", "--yes"});
  EXPECT_EQ(removed.status, 0) << describe(removed);
  EXPECT_EQ(removed.out, "Deleted " + file("example").string() + ".\nThe service no longer has profile 'example'.\n");
  EXPECT_FALSE(fs::exists(file("example")));
  // With the last file gone the implicit profile is back, without a restart of the daemon.
  EXPECT_EQ(profiles()[0]["name"], "local");
}

// Each row is a command that must fail. A row with an empty err has its status checked but not its
// message.
TEST_F(ProfileCommands, RefusalsWriteNothing) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"hidden_name", {"profiles", "add", ".x", "--url", "http://h.test", "--user", "u", "--password-stdin"}, 2,
       "error: the service would not load a profile named '.x': a name is 1 to 200 bytes of UTF-8 without '/' or "
       "control characters and does not start with '.'\n"},
      {"slash_name", {"profiles", "add", "a/b", "--url", "http://h.test", "--user", "u", "--password-stdin"}, 2,
       "error: the service would not load a profile named 'a/b': a name is 1 to 200 bytes of UTF-8 without '/' or "
       "control characters and does not start with '.'\n"},
      {"not_a_url", {"profiles", "add", "x", "--url", "h.test", "--user", "u", "--password-stdin"}, 2,
       "error: --url must be an http:// or https:// URL with a host, without blanks\n"},
      {"unknown_api", {"profiles", "add", "x", "--url", "http://h.test", "--user", "u", "--admin-api", "other"}, 2, ""},
      {"empty_password", {"profiles", "add", "x", "--url", "http://h.test", "--user", "u", "--password-stdin"}, 2,
       "error: the password on standard input is empty\n"},
      {"no_terminal", {"profiles", "add", "x", "--url", "http://h.test", "--user", "u"}, 2,
       "error: no terminal to ask for the password: give it on standard input with --password-stdin\n"},
      {"test_unknown", {"profiles", "test", "nope"}, 1, "error: Profile not found: nope\n"},
      {"remove_unknown", {"profiles", "remove", "nope", "--yes"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets one blank line as input, which is an empty password wherever --password-stdin
    // is given. The rows with a bad name or URL still expect their own message, so those checks
    // must come before the password is judged.
    const CliRun r = cli(c.args, "\n");
    EXPECT_EQ(r.status, c.status) << describe(r);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // "x" is the name the rows with an acceptable name try to add, so this catches a file written
    // before the refusal.
    EXPECT_FALSE(fs::exists(file("x")));
  }
}

// First two different answers, then two equal ones, then the removal question answered with "n"
// and with "y". The name "tty" is used throughout, so each run depends on what the one before left
// on disk.
TEST_F(ProfileCommands, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
  const std::string prompt = "Password for admin on " + hs_->url() + ": ";
  // Each step pairs a text expected on the screen with the keys to send, where \r is what the
  // Enter key sends. all_steps therefore also shows that the second prompt appeared.
  const PtyRun differ = run_in_pty({"profiles", "add", "tty", "--url", hs_->url(), "--user", "admin"}, env(),
                                   {{prompt, "one\r"}, {"Repeat the password: ", "two\r"}});
  EXPECT_TRUE(differ.all_steps) << differ.screen;
  EXPECT_EQ(differ.status, 1) << differ.screen;
  // The next run adds the same name without --replace, so it would be refused if this one had left
  // a file.
  EXPECT_FALSE(fs::exists(file("tty")));

  const PtyRun r = run_in_pty({"profiles", "add", "tty", "--url", hs_->url(), "--user", "admin"}, env(),
                              {{prompt, "pw-tty-7\r"}, {"Repeat the password: ", "pw-tty-7\r"}});
  EXPECT_TRUE(r.all_steps) << r.screen;
  EXPECT_EQ(r.status, 0) << r.screen;
  // Searches for "pw-tty" and not "tty", because the profile name "tty" rightly appears on the
  // screen.
  EXPECT_FALSE(has(r.screen, "pw-tty")) << "the password was echoed:\n" << r.screen;
  EXPECT_TRUE(has(r.screen, "The service loaded profile 'tty'.")) << r.screen;
  // The terminal's line ending is not part of the password that reaches the homeserver.
  EXPECT_EQ(login_passwords().back(), "pw-tty-7");

  // Removing asks on the terminal; "n" keeps the file.
  const PtyRun kept = run_in_pty({"profiles", "remove", "tty"}, env(), {{"[y/N] ", "n\r"}});
  // Declining counts as a failure with status 1, so a script can tell it from a removal that took
  // place.
  EXPECT_EQ(kept.status, 1) << kept.screen;
  EXPECT_TRUE(fs::exists(file("tty")));
  const PtyRun gone = run_in_pty({"profiles", "remove", "tty"}, env(), {{"[y/N] ", "y\r"}});
  EXPECT_EQ(gone.status, 0) << gone.screen;
  EXPECT_FALSE(fs::exists(file("tty")));
}

}  // namespace
}  // namespace roomwell::clitest
