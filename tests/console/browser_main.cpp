// Starts the console setup (see world.hpp) plus a second console whose service is down, runs the
// browser script in Node against them, then checks on the homeservers' side what the pages did.
// Usage: console_browser SCRIPT SCREENSHOT_DIR. Exit 77 (skip) when Node, the driver or
// Chromium is missing.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "world.hpp"

namespace fs = std::filesystem;
using namespace roomwell;
using namespace roomwell::console_test;

namespace {

// Gives the child exactly the variables in env, nothing inherited. Returns the script's exit
// status, 128 plus the signal number if it was killed (137 for SIGKILL, which is 9), 127 if Node
// could not be started, and 1 if the fork failed.
int run_node(const fs::path& script, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers are taken after env_text is complete, because a growing vector may move its
  // strings and leave earlier pointers dangling. The same strings must stay alive until the child
  // has called execve.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string node = "/usr/bin/node";
  const std::string path = script.string();
  std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(path.c_str()), nullptr};
  // All memory is prepared before the fork, so the child has nothing to do but execve or _exit.
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply repeated;
  // without that, status would be read before the child had ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns 1 for a failed check so that the caller can add the results up and still run the
// remaining checks.
int check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  return ok ? 0 : 1;
}

}  // namespace

// Looks for the needed programs first, so a machine without them skips before any service is
// started. Then come the consoles, the browser script, and last the checks on what reached the
// homeservers. Status 2 is wrong usage, 77 a skip, and 1 a failed setup, script or check.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: console_browser SCRIPT SCREENSHOT_DIR\n";
    return 2;
  }
  const fs::path script = fs::absolute(argv[1]);
  const fs::path shots = fs::absolute(argv[2]);
  // The driver is looked up beside the script, where Node's own search for modules starts.
  for (const fs::path& needed : {fs::path("/usr/bin/node"), fs::path("/usr/bin/chromium"),
                                 script.parent_path() / "node_modules" / "puppeteer-core"}) {
    if (!fs::exists(needed)) {
      std::cout << "skipped: " << needed.string() << " is missing (scripts/test.sh browser installs it)" << std::endl;
      return 77;
    }
  }
  fs::create_directories(shots);

  // Lives until main returns, so its homeservers, with the requests they recorded, can still be
  // questioned after the browser script is done.
  World world;
  if (!world.ready()) {
    std::cerr << "setup failed: " << world.failure() << std::endl;
    return 1;
  }
  // A console in front of a socket where no service runs.
  blackbox::TempDir down_dir;
  const fs::path down_home = down_dir.path() / "home";
  // A path inside a new temporary directory where nothing creates a socket, so this console starts
  // normally but finds no service behind it.
  const fs::path missing = down_dir.path() / "nothing-here.sock";
  write_config(down_home, 0, missing);
  ConsoleProcess down(down_dir.path(), down_home);
  if (!down.wait_ready()) {
    std::cerr << "second console failed: " << down.out() << down.err() << std::endl;
    return 1;
  }

  // A console whose only profile's homeserver was down at its login.
  blackbox::TempDir dead_dir;
  const fs::path dead_home = dead_dir.path() / "home";
  // A loopback port on which nothing listens, so the connection is refused quickly and without any
  // outside network.
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(blackbox::closed_loopback_port());
  blackbox::write_profile(dead_home, "gamma", "server_url = \"" + dead_url + "\"\nusername = \"bot\"\npassword = \"pw-gamma\"\n");
  // And one whose homeserver answers but refuses the login: its user count cannot be read.
  fakes::FakeHomeserver refusing;
  refusing.on("GET", "/_matrix/federation/v1/version",
              fakes::Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.97.0"}}}}));
  // Login fails with 403 while the version and public room requests succeed, which gives the pages
  // a homeserver that is reachable but only partly readable.
  refusing.on("POST", "/_matrix/client/v3/login",
              fakes::Reply::json(403, {{"errcode", "M_FORBIDDEN"}, {"error", "Invalid password"}}));
  refusing.on("POST", "/_matrix/client/v3/publicRooms",
              fakes::Reply::json(200, {{"chunk", nlohmann::json::array({{{"room_id", "!pub:delta.hs"}}})}}));
  blackbox::write_profile(dead_home, "delta", "server_url = \"" + refusing.url() + "\"\nusername = \"bot\"\npassword = \"pw-delta\"\n");
  // Started after both profile files are written, and with the refusing homeserver's replies
  // already set, so its first logins meet the intended failures.
  blackbox::Daemon dead_daemon(dead_dir.path());
  if (!dead_daemon.wait_listening()) {
    std::cerr << "third service failed: " << dead_daemon.out() << dead_daemon.err() << std::endl;
    return 1;
  }
  // The console's config needs the socket path, which comes from the daemon, so it is written
  // after the daemon is up and before the console starts.
  write_config(dead_home, 0, dead_daemon.socket_path());
  ConsoleProcess dead(dead_dir.path(), dead_home);
  if (!dead.wait_ready()) {
    std::cerr << "third console failed: " << dead.out() << dead.err() << std::endl;
    return 1;
  }

  // The script's whole environment. It carries the links to the three consoles and the addresses
  // and paths the script cannot know in advance, since they differ from run to run.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", world.root().string()},
      {"CONSOLE_LINK", world.console().link()},
      {"CONSOLE_DOWN_LINK", down.link()},
      {"DOWN_SOCKET", missing.string()},
      {"ALPHA_URL", world.alpha().url()},
      {"CONSOLE_DEAD_HS_LINK", dead.link()},
      {"DEAD_HS_URL", dead_url},
      {"SCREENSHOT_DIR", shots.string()},
      {"PROFILE_DIR", (world.home() / "tavro" / "cfg" / "matrix").string()},
  };
  // The checks below judge the traces the script's actions leave behind, so a failed script ends
  // the run here, with the logs of the main service and console.
  const int node_status = run_node(script, env);
  if (node_status != 0) {
    std::cerr << "browser script failed (" << node_status << ")\nservice: " << world.daemon().err()
              << "\nconsole: " << world.console().err() << std::endl;
    return 1;
  }

  // What the pages did, seen from the homeservers and the file.
  int failures = 0;
  const auto created = world.created_users();
  failures += check(created == std::vector<std::string>{"@newbie:beta.hs"}, "one account registered on beta: @newbie:beta.hs");
  const auto register_calls = world.beta().requests("POST", "/_matrix/client/v3/register");
  // The test for an empty list comes first because back() needs an element. The last registration
  // is the one compared.
  failures += check(!register_calls.empty() && register_calls.back().json().value("password", "") == "pw-of-taken",
                    "registration requests carry the typed password");
  bool sent = false;
  for (const auto& r : world.beta().requests()) {
    // %21lobby%3Abeta.hs is !lobby:beta.hs percent-encoded. The path goes on with a transaction
    // id, hence the comparison by prefix. The body is parsed after method and path have matched.
    if (r.method == "PUT" && r.path.starts_with("/_matrix/client/v3/rooms/%21lobby%3Abeta.hs/send/m.room.message/") &&
        r.json().value("body", "") == "Hello from the console") {
      sent = true;
    }
  }
  failures += check(sent, "the message reached beta's lobby");
  const std::string config = blackbox::read_file(world.home() / "tavro" / "cfg" / "tavro_roomwell.toml");
  // The newline in the search text keeps a longer number such as 39990 from matching.
  failures += check(config.find("ui_port = 3999\n") != std::string::npos, "settings saved ui_port 3999");
  // The search box waited for a pause: no request for a word half typed.
  bool whole_words = true;
  for (const auto& r : world.alpha().requests("GET", "/_synapse/admin/v2/users")) {
    const auto at = r.target.find("name=");
    if (at == std::string::npos) continue;
    // Cuts out the value after "name=", which is 5 characters long. In
    // "/_synapse/admin/v2/users?name=slow&x=1" at is 25 and the & is at 34, so 34 - 25 - 5 = 4
    // characters, "slow", are taken from position 30. Without a following & the length is huge and
    // substr stops at the end.
    const std::string name = r.target.substr(at + 5, r.target.find('&', at) - at - 5);
    // Once false it stays false, so a single request for a half-typed word such as "use" fails the
    // check.
    whole_words = whole_words && (name == "slow" || name == "user01");
  }
  failures += check(whole_words, "alpha was searched only for the words typed before a pause");
  const auto blocks = world.alpha().requests("PUT", "/_synapse/admin/v1/rooms/%21lobby%3Aalpha.hs/block");
  // The size is tested first, which keeps both indexes in range. The order matters too: block
  // first, then unblock.
  failures += check(blocks.size() == 2 && blocks[0].json() == nlohmann::json{{"block", true}} &&
                        blocks[1].json() == nlohmann::json{{"block", false}},
                    "alpha (admin mode) was asked to block its lobby from the list, then to unblock it from its page");
  const auto deletes = world.alpha().requests("DELETE", "/_synapse/admin/v2/rooms/%21lobby%3Aalpha.hs");
  // The whole body is compared, so a further field would fail as well as a wrong value.
  failures += check(deletes.size() == 1 && deletes[0].json() == nlohmann::json{{"block", true}, {"force_purge", false},
                                                                                {"purge", true}},
                    "the lobby's deletion was started once, with purge and block as chosen in the dialog");
  // A lower bound, because a page that polls may ask more often than that before it shows the end.
  failures += check(world.alpha().requests("GET", "/_synapse/admin/v2/rooms/delete_status/del-1").size() >= 3,
                    "the deletion was followed until it was complete");
  failures += check(world.alpha().requests("PUT", "/_synapse/admin/v1/rooms/%21spam%3Aalpha.hs/block").size() == 1 &&
                        world.alpha().requests("POST", "/_synapse/admin/v1/deactivate/%40spammer%3Aalpha.hs").size() == 1,
                    "a report's room was blocked and its sender deactivated");
  bool noticed = false;
  for (const auto& r : world.alpha().requests()) {
    // As with the message above, the path is matched by its start, while the body must be equal as
    // a whole, recipient included.
    if (r.method == "PUT" && r.path.starts_with("/_synapse/admin/v1/send_server_notice/") &&
        r.json() == nlohmann::json{{"user_id", "@carol:alpha.hs"},
                                   {"content", {{"msgtype", "m.text"}, {"body", "Maintenance tonight"}}}}) {
      noticed = true;
    }
  }
  failures += check(noticed, "the server notice reached alpha for @carol:alpha.hs");
  // The encoded path is @dora:alpha.hs. Asking for exactly one request also catches a form that
  // was sent twice.
  const auto creations = world.alpha().requests("PUT", "/_synapse/admin/v2/users/%40dora%3Aalpha.hs");
  failures += check(creations.size() == 1, "alpha (admin mode) was asked to create @dora:alpha.hs once");
  const auto deactivations = world.alpha().requests("POST", "/_synapse/admin/v1/deactivate/%40carol%3Aalpha.hs");
  failures += check(deactivations.size() == 1, "alpha (admin mode) was asked to deactivate @carol:alpha.hs once");
  // The count is reduced to 0 or 1, since two failed checks returned as 2 would look like wrong
  // usage.
  return failures == 0 ? 0 : 1;
}
