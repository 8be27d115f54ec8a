/*
 * Builds a running test setup: two scripted fake homeservers, a daemon and a console process, tied
 * together by files under one temporary directory. The World constructor fills in the reply
 * scripts, writes profiles that carry the homeserver URLs, starts the daemon, and puts its socket
 * path in the console's config before the console starts. ConsoleProcess follows its child through
 * output files and non-blocking waits, and keeps the exit status once it has it. Script handlers
 * store changes such as new accounts in World fields, so later listings show them; mutex_ guards
 * the lists of created accounts.
 */
#include "world.hpp"

#include "../blackbox/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

#ifndef ROOMWELL_CONSOLE_BINARY
#error "ROOMWELL_CONSOLE_BINARY must name the console under test"
#endif

namespace roomwell::console_test {

namespace fs = std::filesystem;
using fakes::RecordedRequest;
using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// These five routes are scripted on both homeservers, so a change to a path here moves alpha and
// beta together.
constexpr const char* kLogin = "/_matrix/client/v3/login";
constexpr const char* kVersion = "/_matrix/federation/v1/version";
constexpr const char* kDirectory = "/_matrix/client/v3/user_directory/search";
constexpr const char* kPublicRooms = "/_matrix/client/v3/publicRooms";
constexpr const char* kJoined = "/_matrix/client/v3/joined_rooms";

ConsoleProcess::ConsoleProcess(const fs::path& root, const fs::path& home, std::map<std::string, std::string> env)
    : out_path_(root / "console-out.txt"), err_path_(root / "console-err.txt") {
  // emplace leaves an existing key alone: a test that passes its own HOME or PATH keeps it, and
  // these values fill in when the key is missing.
  env.emplace("HOME", home.string());
  env.emplace("PATH", "/usr/bin:/bin");
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  blackbox::SpawnSpec spec;
  spec.argv = {ROOMWELL_CONSOLE_BINARY};
  spec.env = std::move(env_text);
  spec.out = out_path_;
  spec.err = err_path_;
  spec.cwd = root;
  pid_ = blackbox::spawn_to_files(spec);
}

ConsoleProcess::~ConsoleProcess() {
  // A pid of -1 must not reach kill, where it would mean every process the user may signal. A pid
  // whose status is already stored has been reaped and may belong to another process by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie stays behind; a signal that interrupts the wait
    // just starts it again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Polls until the child ends or the limit passes; nullopt means it was still running. The stored
// status answers later calls at once, which matters because a reaped pid can't be waited for a
// second time.
std::optional<int> ConsoleProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The sign tells the two endings apart: exit code 3 gives 3, while death by SIGKILL gives
      // -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    // The deadline is tested after waitpid, so a limit of 0 ms still makes one real check.
    // wait_ready relies on that.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return status_;
}

// Reads the output file again on each round until both lines are there, then sets port_ and
// token_. It also returns false when the token file doesn't hold exactly 64 characters after one
// trailing newline is dropped.
bool ConsoleProcess::wait_ready(std::chrono::milliseconds limit) {
  // Not on a terminal, the console prints where the token is, not the token: the tests read it
  // from the file, as an operator does.
  static const std::regex line(R"(Console: http://127\.0\.0\.1:(\d+)/ \(open [^\n]*\)\nToken file: ([^\n]+)\n)");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::smatch m;
    // The match object points into this string, so it has to stay a named variable for as long as
    // m is read.
    const std::string text = out();
    // The pattern ends in a newline, so a token path that is only half written doesn't match yet
    // and the next round tries again.
    if (std::regex_search(text, m, line)) {
      port_ = static_cast<unsigned short>(std::stoi(m[1].str()));
      token_ = blackbox::read_file(m[2].str());
      if (!token_.empty() && token_.back() == '\n') token_.pop_back();
      return token_.size() == 64;
    }
    // This tests whether a status exists, not its value, so a console that ended with code 0 also
    // stops the wait.
    if (wait_exit(0ms) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string ConsoleProcess::out() const { return blackbox::read_file(out_path_); }
std::string ConsoleProcess::err() const { return blackbox::read_file(err_path_); }
// Joins the values found by wait_ready. Before that call succeeds the port is still 0 or the token
// may be unset, so the result is of no use.
std::string ConsoleProcess::link() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

// Creates the missing parent directories first; directories that already exist are no error. World
// passes port 0 and learns the real port from the console's output.
void write_config(const fs::path& home, unsigned ui_port, const fs::path& socket) {
  fs::create_directories(home / "tavro" / "cfg");
  blackbox::write_file(home / "tavro" / "cfg" / "tavro_roomwell.toml",
                       "ui_port = " + std::to_string(ui_port) + "\nserver_socket_path = \"" + socket.string() + "\"\n");
}

// world_accounts.cpp
void script_alpha_accounts(fakes::FakeHomeserver& hs);

namespace {

json user(const std::string& id, const std::string& name) { return {{"user_id", id}, {"display_name", name}}; }

// ts is in milliseconds, as Matrix event timestamps are.
json message(const std::string& id, const std::string& sender, const std::string& body, long long ts) {
  return {{"event_id", id}, {"sender", sender}, {"type", "m.room.message"}, {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

}  // namespace

// The order of steps matters: the scripts are in place before anything can send a request, the
// profiles need the URLs of homeservers that already exist, and the console's config needs the
// daemon's socket path. home_ is built from dir_, so dir_ must stay declared before it.
World::World() : home_(dir_.path() / "home") {
  alpha_ = std::make_unique<fakes::FakeHomeserver>();
  beta_ = std::make_unique<fakes::FakeHomeserver>();
  script_alpha();
  script_beta();
  blackbox::write_profile(home_, "alpha",
                          "server_url = \"" + alpha_->url() + "\"\nusername = \"admin\"\npassword = \"pw-alpha\"\n"
                          "admin_api = \"synapse\"\n");
  blackbox::write_profile(home_, "beta",
                          "server_url = \"" + beta_->url() + "\"\nusername = \"bot\"\npassword = \"pw-beta\"\n"
                          "registration_token = \"regtok\"\n");
  daemon_ = std::make_unique<blackbox::Daemon>(dir_.path());
  // Leaves console_ null and ready_ false. A test must therefore check ready() before it calls
  // console(), which dereferences the pointer.
  if (!daemon_->wait_listening()) return;
  write_config(home_, 0, daemon_->socket_path());
  console_ = std::make_unique<ConsoleProcess>(dir_.path(), home_);
  ready_ = console_->wait_ready();
}

World::~World() = default;

// Collects the output of both processes for a test's failure message. It also works when the
// daemon never listened and there is no console.
std::string World::failure() const {
  std::string text = "daemon: " + daemon_->out() + daemon_->err();
  if (console_) text += "\nconsole: " + console_->out() + console_->err();
  return text;
}

// Returns a copy made under the lock, because the register handler may append while a test reads.
std::vector<std::string> World::created_users() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void World::script_alpha() {
  auto& hs = *alpha_;
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok-alpha"}, {"user_id", "@admin:alpha.hs"}}));
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.99.0"}}}}));
  hs.on("POST", kDirectory, Reply::json(200, {{"limited", false},
                                              {"results", json::array({user("@admin:alpha.hs", "Admin"),
                                                                       user("@carol:alpha.hs", "Carol")})}}));
  hs.on("POST", kPublicRooms,
        Reply::json(200, {{"chunk", json::array({{{"room_id", "!lobby:alpha.hs"}, {"name", "Alpha lobby"},
                                                  {"topic", "Everyone"}, {"num_joined_members", 7}}})}}));
  hs.on("GET", kJoined, Reply::json(200, {{"joined_rooms", {"!lobby:alpha.hs"}}}));
  // The homeserver administration API, for admin mode.
  // Admin, Carol and the accounts made here, then 120 accounts @user000 ... @user119 ("User 000"
  // ...), searched, ordered and paged as the administration API does; deactivations and
  // creations show in the next listing, as on a real server. The search "slow" takes 1.5 s, so a
  // newer search can overtake it.
  hs.on("GET", "/_synapse/admin/v2/users", [this](const RecordedRequest& r) {
    // Returns the raw text of one query parameter, without percent-decoding, or an empty string
    // when it is absent. The name is compared just after a '?' or '&', so "name" doesn't match
    // inside a longer parameter name. For "?from=100&limit=50", "from" gives "100"; for the last
    // parameter the count runs past the end and substr cuts it there.
    auto query = [&r](const std::string& name) {
      const std::string key = name + "=";
      for (std::size_t at = r.target.find('?'); at != std::string::npos; at = r.target.find('&', at + 1)) {
        if (r.target.compare(at + 1, key.size(), key) == 0) {
          const std::size_t start = at + 1 + key.size();
          return r.target.substr(start, r.target.find('&', start) - start);
        }
      }
      return std::string();
    };
    json all = json::array();
    {
      // The lock covers just the reads of shared state; searching, sorting and paging work on the
      // local copy.
      std::lock_guard lock(mutex_);
      all.push_back({{"name", "@admin:alpha.hs"}, {"displayname", "Admin"}, {"admin", 1}, {"deactivated", 0}});
      all.push_back({{"name", "@carol:alpha.hs"}, {"displayname", "Carol"}, {"admin", 0},
                     {"deactivated", alpha_deactivated_ ? 1 : 0}});
      for (const auto& id : alpha_created_) {
        all.push_back({{"name", id}, {"displayname", nullptr}, {"admin", 0}, {"deactivated", 0}});
      }
    }
    // With Admin and Carol this makes 122 accounts, more than the default page of 100, so a
    // listing needs a second page. The zero padding makes text order equal number order:
    // "@user009" sorts before "@user010".
    for (int i = 0; i < 120; ++i) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%03d", i);
      all.push_back({{"name", "@user" + std::string(digits) + ":alpha.hs"}, {"displayname", "User " + std::string(digits)},
                     {"admin", 0}, {"deactivated", 0}});
    }
    const std::string search = query("name");
    std::vector<json> found;
    for (const auto& u : all) {
      // The search looks in the account id, not the display name, and is case-sensitive: "user01"
      // finds the ten accounts 010 to 019. "slow" is treated like an empty search and finds all
      // accounts.
      if (search.empty() || search == "slow" || u["name"].get<std::string>().find(search) != std::string::npos) {
        found.push_back(u);
      }
    }
    std::sort(found.begin(), found.end(),
              [](const json& a, const json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
    if (query("dir") == "b") std::reverse(found.begin(), found.end());
    // Missing paging parameters mean the first 100 matches.
    const int from = query("from").empty() ? 0 : std::stoi(query("from"));
    const int limit = query("limit").empty() ? 100 : std::stoi(query("limit"));
    const int size = static_cast<int>(found.size());
    json users = json::array();
    // A from past the end gives an empty page, since the loop doesn't run.
    for (int k = from; k < std::min(size, from + limit); ++k) users.push_back(found[k]);
    json body = {{"users", users}, {"total", size}};
    // The token is left out on the last page, which ends the paging. With 122 matches, from 0 and
    // limit 100 give "100"; from 100 then returns the last 22 and no token.
    if (from + limit < size) body["next_token"] = std::to_string(from + limit);
    Reply reply = Reply::json(200, body);
    return search == "slow" ? std::move(reply).after(std::chrono::milliseconds(1500)) : reply;
  });
  // The id stands percent-encoded in the route, with %40 for '@' and %3A for ':'. The flag set
  // here shows in Carol's row at the next listing.
  hs.on("POST", "/_synapse/admin/v1/deactivate/%40carol%3Aalpha.hs", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    alpha_deactivated_ = true;
    return Reply::json(200, {{"id_server_unbind_result", "success"}});
  });
  hs.on("GET", "/_matrix/client/v3/account/whoami", Reply::json(200, {{"user_id", "@admin:alpha.hs"}}));
  // A creation takes a moment, long enough for a second click to arrive while it runs.
  hs.on("GET", "/_synapse/admin/v2/users/%40dora%3Aalpha.hs", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // An empty list is a good enough test because the PUT below is what fills it, and that adds no
    // id but Dora's. A further account needs a lookup by id here.
    const bool made = !alpha_created_.empty();
    return made ? Reply::json(200, {{"name", "@dora:alpha.hs"}}) : Reply::json(404, {{"errcode", "M_NOT_FOUND"}});
  });
  hs.on("PUT", "/_synapse/admin/v2/users/%40dora%3Aalpha.hs", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    const bool existed = !alpha_created_.empty();
    // Added once, so repeated requests don't list Dora twice. The account is stored before the
    // reply goes out, so a second PUT gets 200 where the first got 201.
    if (!existed) alpha_created_.push_back("@dora:alpha.hs");
    return Reply::json(existed ? 200 : 201, {{"name", "@dora:alpha.hs"}, {"admin", false}, {"deactivated", false}})
        .after(std::chrono::milliseconds(400));
  });
  hs.on("GET", "/_synapse/admin/v1/rooms",
        Reply::json(200, {{"rooms", json::array({{{"room_id", "!lobby:alpha.hs"}, {"name", "Alpha lobby"},
                                                  {"topic", "Everyone"}, {"joined_members", 7}, {"public", true}}})},
                          {"total_rooms", 1}, {"offset", 0}}));
  hs.on("GET", "/_synapse/admin/v1/users/%40admin%3Aalpha.hs/admin", Reply::json(200, {{"admin", true}}));
  // The lobby's block state as the homeserver keeps it: set by PUT, read by GET.
  auto lobby_blocked = std::make_shared<std::atomic<bool>>(false);
  const std::string lobby = "/_synapse/admin/v1/rooms/%21lobby%3Aalpha.hs";
  // Both handlers hold the shared pointer, which keeps the flag alive after script_alpha returns.
  // A body without "block" counts as false and so unblocks the room.
  hs.on("PUT", lobby + "/block", [lobby_blocked](const RecordedRequest& r) {
    *lobby_blocked = r.json().value("block", false);
    return Reply::json(200, {{"block", lobby_blocked->load()}});
  });
  hs.on("GET", lobby + "/block",
        [lobby_blocked](const RecordedRequest&) { return Reply::json(200, {{"block", lobby_blocked->load()}}); });
  // The member count of 2 agrees with the two ids in the members reply below.
  hs.on("GET", lobby,
        Reply::json(200, {{"room_id", "!lobby:alpha.hs"}, {"name", "Alpha lobby"}, {"topic", "Everyone"},
                          {"canonical_alias", "#lobby:alpha.hs"}, {"creator", "@admin:alpha.hs"},
                          {"joined_members", 2}, {"joined_local_members", 2}, {"version", "9"},
                          {"encryption", nullptr}, {"federatable", true}, {"public", true}, {"join_rules", "public"},
                          {"guest_access", nullptr}, {"history_visibility", "shared"}, {"state_events", 9}}));
  hs.on("GET", lobby + "/members", Reply::json(200, {{"members", {"@carol:alpha.hs", "@admin:alpha.hs"}}, {"total", 2}}));
  hs.on("GET", "/_matrix/client/v3/rooms/%21lobby%3Aalpha.hs/aliases", Reply::json(200, {{"aliases", {"#lobby:alpha.hs"}}}));
  // A deletion that shuts the room down, purges it and is complete at the third look.
  hs.on("DELETE", "/_synapse/admin/v2/rooms/%21lobby%3Aalpha.hs", Reply::json(200, {{"delete_id", "del-1"}}));
  // The same shutdown result goes into each status reply; just the status word moves on.
  const json shutdown = {{"kicked_users", {"@admin:alpha.hs", "@carol:alpha.hs"}}, {"failed_to_kick_users", json::array()},
                         {"local_aliases", json::array()}, {"new_room_id", nullptr}};
  const std::string status = "/_synapse/admin/v2/rooms/delete_status/del-1";
  // The two single-use replies are spent by the first deletion, so another one in the same World
  // finds "complete" at its first look.
  hs.once("GET", status, Reply::json(200, {{"status", "shutting_down"}, {"shutdown_room", shutdown}}));
  hs.once("GET", status, Reply::json(200, {{"status", "purging"}, {"shutdown_room", shutdown}}));
  hs.on("GET", status, Reply::json(200, {{"status", "complete"}, {"shutdown_room", shutdown}}));
  // 23 reports, newest (23) first; the console asks for 20 at a time.
  hs.on("GET", "/_synapse/admin/v1/event_reports", [](const RecordedRequest& r) {
    // The '&' keeps a value such as from=200 from matching, and means that from must not be the
    // last parameter in the query.
    const bool second = r.target.find("from=20&") != std::string::npos;
    json reports = json::array();
    // The first page holds ids 23 down to 4, which is 20 reports, and the second holds 3 down to
    // 1.
    for (int id = second ? 3 : 23; id >= (second ? 1 : 4); --id) {
      reports.push_back({{"id", id}, {"received_ts", 1718000000000 + id * 60000LL}, {"room_id", "!spam:alpha.hs"},
                         {"name", "Spam corner"}, {"event_id", "$ev" + std::to_string(id)},
                         {"user_id", "@carol:alpha.hs"}, {"sender", "@spammer:alpha.hs"},
                         {"reason", "spam " + std::to_string(id)}, {"score", -100}});
    }
    json page = {{"event_reports", reports}, {"total", 23}};
    // Its absence on the second page tells the reader that the list has ended.
    if (!second) page["next_token"] = 20;
    return Reply::json(200, page);
  });
  // The received_ts agrees with the list's formula: 1718000000000 + 23 * 60000 = 1718001380000.
  // Change both together.
  hs.on("GET", "/_synapse/admin/v1/event_reports/23",
        Reply::json(200, {{"id", 23}, {"received_ts", 1718001380000}, {"room_id", "!spam:alpha.hs"},
                          {"name", "Spam corner"}, {"event_id", "$ev23"}, {"user_id", "@carol:alpha.hs"},
                          {"sender", "@spammer:alpha.hs"}, {"reason", "spam 23"}, {"score", -100},
                          {"event_json", {{"type", "m.room.message"}, {"sender", "@spammer:alpha.hs"},
                                          {"origin_server_ts", 1718001370000},
                                          {"content", {{"msgtype", "m.text"}, {"body", "Buy cheap watches"}}}}}}));
  hs.on("PUT", "/_synapse/admin/v1/rooms/%21spam%3Aalpha.hs/block", Reply::json(200, {{"block", true}}));
  // A fixed reply that stores nothing; the spammer has no row in the user listing.
  hs.on("POST", "/_synapse/admin/v1/deactivate/%40spammer%3Aalpha.hs", Reply::json(200, json::object()));
  // What the dry runs and the lock-out guard read.
  hs.on("GET", "/_matrix/client/v3/account/whoami", Reply::json(200, {{"user_id", "@admin:alpha.hs"}}));
  // name is a fresh string in each round, and the handler takes its own copy because it outlives
  // the loop.
  for (const std::string name : {"admin", "carol"}) {
    const std::string id = "%40" + name + "%3Aalpha.hs";
    hs.on("GET", "/_synapse/admin/v2/users/" + id, [this, name](const RecordedRequest&) {
      const bool deactivated = name == "carol" && alpha_deactivated_;
      return Reply::json(200, {{"name", "@" + name + ":alpha.hs"}, {"admin", name == "admin"}, {"deactivated", deactivated}});
    });
    hs.on("GET", "/_synapse/admin/v1/users/" + id + "/joined_rooms",
          Reply::json(200, {{"joined_rooms", {"!lobby:alpha.hs"}}, {"total", 1}}));
    hs.on("GET", "/_synapse/admin/v2/users/" + id + "/devices",
          Reply::json(200, {{"devices", json::array({{{"device_id", "DEV" + name}}})}}));
  }
  // Server notices: their path ends in a transaction id.
  hs.set_default(Reply::json(200, {{"event_id", "$notice"}}));
  // These routes use no World fields; what they change lives in an object that their own handlers
  // share.
  script_alpha_accounts(hs);
}

void World::script_beta() {
  auto& hs = *beta_;
  hs.on("POST", kLogin, Reply::json(200, {{"access_token", "tok-beta"}, {"user_id", "@bot:beta.hs"}}));
  hs.on("GET", kVersion, Reply::json(200, {{"server", {{"name", "Synapse"}, {"version", "1.98.0"}}}}));
  // created_users takes mutex_ itself, so this handler must not hold it, or it would deadlock. New
  // users appear with an empty display name.
  hs.on("POST", kDirectory, [this](const RecordedRequest&) {
    json results = json::array({user("@bot:beta.hs", "Bot"), user("@alice:beta.hs", "Alice"),
                                user("@zed:beta.hs", "Zed")});
    for (const std::string& id : created_users()) results.push_back(user(id, ""));
    return Reply::json(200, {{"limited", false}, {"results", results}});
  });
  hs.on("POST", "/_matrix/client/v3/register", [this](const RecordedRequest& r) {
    const json body = r.json();
    // Registration takes two rounds. A request without "auth" gets 401 with the session and the
    // flow to complete; one with "auth" goes on to create the user.
    if (!body.contains("auth")) {
      return Reply::json(401, {{"session", "reg-session"},
                               {"flows", json::array({{{"stages", {"m.login.registration_token"}}}})}});
    }
    const std::string name = body.value("username", "");
    // This name is reserved for testing a refusal, so nothing is stored for it. Another name, such
    // as "eve", becomes "@eve:beta.hs".
    if (name == "taken") return Reply::json(400, {{"errcode", "M_USER_IN_USE"}, {"error", "User ID already taken."}});
    const std::string id = "@" + name + ":beta.hs";
    {
      std::lock_guard lock(mutex_);
      created_.push_back(id);
    }
    return Reply::json(200, {{"access_token", "new"}, {"user_id", id}});
  });
  hs.on("POST", kPublicRooms,
        Reply::json(200, {{"chunk", json::array({{{"room_id", "!lobby:beta.hs"}, {"name", "Beta lobby"},
                                                  {"topic", "Say hello"}, {"num_joined_members", 4}}})}}));
  // The back room isn't in the public rooms reply, so its name has to come from the state route
  // below.
  hs.on("GET", kJoined, Reply::json(200, {{"joined_rooms", {"!lobby:beta.hs", "!back:beta.hs"}}}));
  hs.on("GET", "/_matrix/client/v3/rooms/%21back%3Abeta.hs/state",
        Reply::json(200, json::array({{{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Back room"}}}}})));
  hs.on("GET", "/_matrix/client/v3/rooms/%21back%3Abeta.hs/members",
        Reply::json(200, {{"chunk", json::array({{{"state_key", "@bot:beta.hs"}}, {{"state_key", "@alice:beta.hs"}}})}}));
  // The latest messages, newest first, with whatever was sent meanwhile on top.
  hs.on("GET", "/_matrix/client/v3/rooms/%21lobby%3Abeta.hs/messages", [this](const RecordedRequest&) {
    json chunk = json::array();
    long long ts = 1'700'000'100'000;
    const std::string prefix = "/_matrix/client/v3/rooms/%21lobby%3Abeta.hs/send/m.room.message/";
    // Works on a copy of the request record, so both iterators belong to one list that doesn't
    // change while other requests arrive.
    const auto sent = beta_->requests();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->method == "PUT" && it->path.starts_with(prefix)) {
        // Ids count from the newest message: after two sends, the later is "$sent0" and the
        // earlier "$sent1". The extra second keeps sent messages newer than "$m2".
        chunk.push_back(message("$sent" + std::to_string(chunk.size()), "@bot:beta.hs", it->json().value("body", ""),
                                ts + 1000));
      }
    }
    chunk.push_back(message("$m2", "@alice:beta.hs", "Hello everyone", ts));
    chunk.push_back(message("$m1", "@bot:beta.hs", "Welcome to the lobby", ts - 60'000));
    return Reply::json(200, {{"chunk", chunk}, {"start", "s"}, {"end", "e"}});
  });
  // Message sends have no route of their own and get this reply; the messages handler above finds
  // them in the request record.
  hs.set_default(Reply::json(200, {{"event_id", "$sent"}}));
}

}  // namespace roomwell::console_test
