// profiles: the service's connection profiles; profiles add | test | remove write and delete the
// profile files and have the service reload them.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "context.hpp"
#include "profile_file.hpp"
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/profile/paths.hpp"
#include "terminal.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// Prefers describe_profiles and falls back to plain names when the service does not know that
// method. With --json, the shape of the output therefore depends on which of the two answered.
int run_profiles(Context& ctx) {
  const CallOutcome described = ctx.call("describe_profiles");
  // Only "method not found" leads to the fallback. Any other failure goes to ctx.fail below, so a
  // real error is not hidden behind a shorter list.
  if (described.kind == CallOutcome::Kind::RpcError && described.code == kMethodNotFound) {
    // A service that knows names only.
    const CallOutcome listed = ctx.call("list_profiles");
    if (!listed.ok()) return ctx.fail(listed);
    if (ctx.options.json) {
      ctx.print_json(listed.value);
      return kExitOk;
    }
    Table table{{"NAME"}, {}};
    for (const auto& name : listed.value) table.rows.push_back({name.is_string() ? name.get<std::string>() : name.dump()});
    ctx.print_table(table);
    return kExitOk;
  }
  if (!described.ok()) return ctx.fail(described);
  if (ctx.options.json) {
    ctx.print_json(described.value);
    return kExitOk;
  }
  Table table{{"NAME", "SERVER", "USER", "ADMIN MODE", "REGISTRATION TOKEN"}, {}, {"SERVER"}};
  for (const auto& p : described.value) {
    // For an entry that is not an object, api is just an end iterator. It may be dereferenced only
    // when admin is true, which the three tests on the next line ensure.
    const auto api = p.is_object() ? p.find("admin_api") : p.end();
    const bool admin = p.is_object() && api != p.end() && api->is_string();
    std::string user = field(p, "username");
    // An empty user name (the implicit profile) shows as the table's "nothing here".
    if (user.empty()) user = "-";
    table.rows.push_back({field(p, "name"), field(p, "server_url"), user, admin ? api->get<std::string>() : "no",
                          field(p, "has_registration_token")});
  }
  ctx.print_table(table);
  return kExitOk;
}

// The service's profile directory: the same function the service reads it with.
std::filesystem::path profile_directory() { return profile::profile_dir(); }

// No value means the name is usable; otherwise the error has been reported and the value is the
// exit status. run_add and run_remove call this before they join the name to the directory, since
// a '/' in it would lead to another path.
std::optional<int> check_name(Context& ctx, const std::string& name) {
  if (profile::loadable_profile_name(name)) return std::nullopt;
  return ctx.error("the service would not load a profile named " + quoted_profile(name) +
                       ": a name is 1 to 200 bytes of UTF-8 without '/' or control characters and does not start "
                       "with '.'",
                   kExitUsage);
}

// Gives an empty string when the value is not an object, the member is absent or it is not a
// string. report_profile relies on this to read a session or an entry that is still null.
std::string text_of(const json& value, const char* member) {
  const auto it = value.is_object() ? value.find(member) : value.end();
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Health and login of one profile, as `profiles test` prints them. 0 when the homeserver answers
// and no login failed, else 1.
int report_profile(Context& ctx, const std::string& name) {
  const CallOutcome health = ctx.call("health", json{{"profile", name}});
  if (!health.ok()) return ctx.fail(health);
  // The login state, where the service reports it.
  json session = nullptr;
  // Stays null when the service does not describe the profile. The report then shows an empty
  // server address instead of failing.
  json described_entry = nullptr;
  // A failure here is not reported: the health result alone is still worth showing, and the login
  // line then reads "not reported by this service".
  const CallOutcome described = ctx.call("describe_profiles");
  if (described.ok() && described.value.is_array()) {
    for (const auto& p : described.value) {
      if (text_of(p, "name") == name) {
        described_entry = p;
        if (p.contains("session")) session = p["session"];
      }
    }
  }
  // A reply without "server_reachable" counts as not reachable.
  const bool reachable = health.value.is_object() && health.value.value("server_reachable", false);
  const std::string state = text_of(session, "state");
  if (ctx.options.json) {
    ctx.print_json(json{{"health", health.value}, {"profile", name}, {"session", session}});
  } else {
    std::string text = "Profile " + quoted_profile(name) + ": " + cell_text(text_of(described_entry, "server_url")) + "\n";
    if (reachable) {
      text += "  homeserver: reachable, server name " + cell_text(field(health.value, "server_name")) + ", version " +
              cell_text(field(health.value, "version")) + "\n";
    } else {
      text += "  homeserver: not reachable (the service's log says why)\n";
    }
    const std::string user = cell_text(text_of(described_entry, "username"));
    // An empty state, when no session was found, and a state unknown to this code both end in the
    // last branch.
    if (state == "active") {
      text += "  login: active as " + user + "\n";
    } else if (state == "failed") {
      text += "  login: failed: " + cell_text(text_of(session, "error")) + "\n";
    } else if (state == "none") {
      text += "  login: none (the profile has no user name and password)\n";
    } else {
      text += "  login: not reported by this service\n";
    }
    ctx.print(text);
  }
  // Only a "failed" login counts against the profile. Reachable with state "none" gives kExitOk,
  // while an unreachable homeserver gives kExitFailed even when the login is "active". The status
  // is the same with and without --json.
  return reachable && state != "failed" ? kExitOk : kExitFailed;
}

// Asks the service to read the profile directory again; prints what it changed. 0, or the failure.
int reload(Context& ctx, const std::string& name, bool expect_loaded) {
  const CallOutcome reloaded = ctx.call("reload_profiles");
  if (!reloaded.ok()) {
    // By now the caller has already written or deleted the file. That change stays on disk and
    // takes effect at the next start of the service, but the command still reports failure.
    if (reloaded.kind == CallOutcome::Kind::RpcError && reloaded.code == kMethodNotFound) {
      ctx.note("this service cannot reload its profiles: restart it to use the change");
      return kExitFailed;
    }
    return ctx.fail(reloaded);
  }
  // Whether the profile is loaded now: a profile that did not change is neither added nor changed.
  const CallOutcome listed = ctx.call("list_profiles");
  if (!listed.ok()) return ctx.fail(listed);
  bool loaded = false;
  // Names are compared one by one, and a match stays recorded for the rest of the loop.
  for (const auto& n : listed.value) loaded = loaded || (n.is_string() && n.get<std::string>() == name);
  // run_add passes true and run_remove passes false. A mismatch either way is an error, even
  // though the reload call itself succeeded.
  if (expect_loaded && !loaded) {
    return ctx.error("the service did not load profile " + quoted_profile(name) + " (its log says why)", kExitFailed);
  }
  if (!expect_loaded && loaded) {
    return ctx.error("the service still has profile " + quoted_profile(name) + " (its log says why)", kExitFailed);
  }
  return kExitOk;
}

// There is no field for the password or the token. The two *_stdin flags only choose how they are
// read, so neither secret appears among the command's arguments.
struct AddOptions {
  std::string name;
  std::string url;
  std::string user;
  std::string admin_api;
  bool password_stdin = false;
  bool token_stdin = false;
  bool replace = false;
};

// TOML files must be UTF-8, so other bytes are refused before anything is written. The message
// names the item through "what" and leaves out its text, because the item may be a password.
std::optional<int> check_text(Context& ctx, const std::string& what, const std::string& text) {
  if (!valid_utf8(text)) return ctx.error(what + " is not valid UTF-8", kExitUsage);
  return std::nullopt;
}

bool plausible_url(const std::string& url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://")) {
    rest = std::string_view(url).substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  // unsigned char matters here: where char is signed, bytes from 0x80 up would be negative,
  // compare as below 0x20 and make every non-ASCII URL fail.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// All options are checked before any secret is read. The file is then written, the service
// reloaded and the profile tested, in that order, because each step needs the one before it.
int run_add(Context& ctx, const AddOptions& o) {
  if (auto status = check_name(ctx, o.name)) return *status;
  if (!plausible_url(o.url)) {
    return ctx.error("--url must be an http:// or https:// URL with a host, without blanks", kExitUsage);
  }
  if (o.user.empty()) return ctx.error("--user must not be empty", kExitUsage);
  if (auto status = check_text(ctx, "--user", o.user)) return *status;
  const std::filesystem::path directory = profile_directory();
  const std::filesystem::path file = directory / (o.name + ".toml");
  std::error_code ec;
  // An early look, so that nobody types a password for a profile that will be refused. It does not
  // replace the check in write_profile_file, as a file may appear while the prompt waits. An error
  // from exists() counts as "not there" and is left for the write to report.
  if (!o.replace && std::filesystem::exists(file, ec)) {
    return ctx.error("profile file " + cell_text(lossy_utf8(file.native())) + " exists (give --replace to overwrite it)",
                     kExitFailed);
  }

  profile::ProfileConfig config;
  config.server_url = o.url;
  config.username = o.user;
  // The password must be read before the token: when both come from standard input, the first line
  // is the password and the second the token.
  auto password = ctx.new_password(o.password_stdin, "Password for " + cell_text(o.user) + " on " + cell_text(o.url) + ": ");
  if (const int* status = std::get_if<int>(&password)) return *status;
  config.password = std::get<std::string>(password);
  if (auto status = check_text(ctx, "the password", config.password)) return *status;
  if (o.token_stdin) {
    std::optional<std::string> token;
    bool too_long = false;
    // At a terminal the token is prompted for; otherwise one line is read, following on from any
    // password line already taken.
    if (is_terminal(STDIN_FILENO)) {
      token = prompt_secret("Registration token: ");
    } else {
      token = read_stdin_line(1024, &too_long);
    }
    // An absent or empty token is an error, not a profile without one, because the user asked for
    // a token with the flag.
    if (!token || token->empty()) return ctx.error("no registration token on standard input", kExitUsage);
    if (too_long) return ctx.error("the registration token is longer than 1024 bytes", kExitUsage);
    if (auto status = check_text(ctx, "the registration token", *token)) return *status;
    config.registration_token = std::move(*token);
  }
  // The parser lets only "synapse" through, so the other possible value is the empty string, which
  // leaves admin_api as ProfileConfig starts it.
  if (o.admin_api == "synapse") config.admin_api = profile::AdminApi::Synapse;

  bool exists = false;
  if (auto failed = write_profile_file(directory, o.name, profile_text(config), o.replace, &exists)) {
    // The file appeared after the early look above. "exists" tells this case from other write
    // errors, so the user gets the same advice about --replace.
    if (exists) return ctx.error("profile file " + cell_text(lossy_utf8(file.native())) + " exists (give --replace to overwrite it)", kExitFailed);
    return ctx.error("cannot write the profile: " + cell_text(*failed), kExitFailed);
  }
  // Progress lines are left out with --json, so that the report at the end is not mixed with plain
  // text.
  if (!ctx.options.json) ctx.print("Wrote " + cell_text(lossy_utf8(file.native())) + " (mode 0600).\n");
  const int reloaded = reload(ctx, o.name, true);
  // The file is not taken back when the service does not load it. Running the same command again
  // then needs --replace.
  if (reloaded != kExitOk) return reloaded;
  if (!ctx.options.json) ctx.print("The service loaded profile " + quoted_profile(o.name) + ".\n");
  // The profile is written and loaded at this point, yet the command can still end with 1 if the
  // homeserver does not answer or the login failed.
  return report_profile(ctx, o.name);
}

// Deletes the file first and has the service reload afterwards, since the reload reads the
// directory. The reload then has to show that the name is gone.
int run_remove(Context& ctx, const std::string& name, bool yes) {
  if (auto status = check_name(ctx, name)) return *status;
  const std::filesystem::path file = profile_directory() / (name + ".toml");
  const std::string shown = cell_text(lossy_utf8(file.native()));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return ctx.error("no profile file " + shown, kExitFailed);
  if (auto status = ctx.confirm("Delete profile " + quoted_profile(name) + " (" + shown + ")?", yes,
                                "delete profile " + quoted_profile(name))) {
    return *status;
  }
  // Should the file vanish while the question waits for an answer, unlink fails and that is
  // reported as an error.
  if (::unlink(file.c_str()) != 0) return ctx.error("cannot delete " + shown + ": " + os_error_text(errno), kExitFailed);
  if (!ctx.options.json) ctx.print("Deleted " + shown + ".\n");
  const int reloaded = reload(ctx, name, false);
  if (reloaded != kExitOk) return reloaded;
  // The JSON result is printed only after the reload has confirmed the removal. Until then a
  // --json run has printed no progress lines.
  if (ctx.options.json) {
    ctx.print_json(json{{"removed", name}});
  } else {
    ctx.print("The service no longer has profile " + quoted_profile(name) + ".\n");
  }
  return kExitOk;
}

// Looks the name up in the service's own list first, so an unknown profile gets a plain "not
// found" and no health call is made. No file is read, so the test covers what the service has
// loaded, not what lies on disk.
int run_test(Context& ctx, const std::string& name) {
  const CallOutcome listed = ctx.call("list_profiles");
  if (!listed.ok()) return ctx.fail(listed);
  bool known = false;
  for (const auto& n : listed.value) known = known || (n.is_string() && n.get<std::string>() == name);
  if (!known) return ctx.error("Profile not found: " + cell_text(name), kExitFailed);
  return report_profile(ctx, name);
}

}  // namespace

void add_profiles_command(CLI::App& app, Context& ctx) {
  auto* sub = app.add_subcommand("profiles", "The connection profiles the service has loaded; add, test or remove one");
  sub->footer(example("tavro-roomwell profiles --json"));
  // A subcommand below sets its own action first.
  sub->callback([&ctx] {
    // Without this test, "profiles add" would have its action replaced by the plain listing.
    // Unlike "media", this command has no require_subcommand, because "profiles" alone is valid.
    if (!ctx.action) ctx.action = [&ctx] { return run_profiles(ctx); };
  });

  auto add_options = std::make_shared<AddOptions>();
  auto* add = sub->add_subcommand(
      "add", "Write a profile file ($HOME/tavro/cfg/matrix/NAME.toml, mode 0600), have the service load it and test it");
  add->add_option("name", add_options->name, "The profile's name")->required();
  add->add_option("--url", add_options->url, "The homeserver's base URL")->type_name("URL")->required();
  add->add_option("--user", add_options->user, "The user name the service logs in with")->type_name("USER")->required();
  add->add_option("--admin-api", add_options->admin_api, "Admin mode with this administration API")
      ->type_name("API")
      ->check(CLI::IsMember({"synapse"}));
  add->add_flag("--password-stdin", add_options->password_stdin,
                "Read the password from standard input (one line) instead of asking twice on the terminal");
  // The help text promises the order that run_add keeps: password line first, then token.
  add->add_flag("--registration-token-stdin", add_options->token_stdin,
                "Read a registration token (for users create) from standard input, after the password line");
  add->add_flag("--replace", add_options->replace, "Overwrite an existing profile file of that name");
  add->footer(example("tavro-roomwell profiles add example --url https://matrix.example.org --user admin"));
  add->callback([&ctx, add_options] { ctx.action = [&ctx, add_options] { return run_add(ctx, *add_options); }; });

  // CLI11 writes the name into this string during parsing, and the stored action reads it later.
  // Shared ownership keeps it alive in between.
  auto test_name = std::make_shared<std::string>();
  auto* test = sub->add_subcommand("test", "Check a profile: does its homeserver answer, did its login succeed");
  test->add_option("name", *test_name, "The profile's name")->required();
  test->footer(example("tavro-roomwell profiles test example"));
  test->callback([&ctx, test_name] { ctx.action = [&ctx, test_name] { return run_test(ctx, *test_name); }; });

  auto remove_name = std::make_shared<std::string>();
  // Stays false unless --yes is given, and run_remove passes it to confirm.
  auto remove_yes = std::make_shared<bool>(false);
  auto* remove = sub->add_subcommand("remove", "Delete a profile file and have the service drop the profile");
  remove->add_option("name", *remove_name, "The profile's name")->required();
  remove->add_flag("--yes", *remove_yes, "Do not ask for confirmation");
  remove->footer(example("tavro-roomwell profiles remove example --yes"));
  remove->callback([&ctx, remove_name, remove_yes] {
    ctx.action = [&ctx, remove_name, remove_yes] { return run_remove(ctx, *remove_name, *remove_yes); };
  });
}

}  // namespace roomwell::cli
