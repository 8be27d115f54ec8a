#pragma once
// What every subcommand shares: the global options, the one connection to the service, output
// to people or scripts, and the checks before an action that changes a homeserver.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/cli/app.hpp"
#include "rpc_client.hpp"
#include "table.hpp"

namespace roomwell::cli {

struct GlobalOptions {
  std::string socket;   // empty: where the service itself puts it
  std::string profile;  // empty: the service's default (the first profile by name)
  bool json = false;
  int timeout_seconds = 120;
};

struct ProfileMode {
  std::string name;
  bool admin = false;
};

class Context {
 public:
  GlobalOptions options;
  // Set by the chosen subcommand's parse callback; run once parsing succeeded.
  std::function<int()> action;

  // A call to the service; the socket is resolved on the first call.
  CallOutcome call(const std::string& method, nlohmann::json params = nullptr);
  // `params` with "profile" added when --profile was given.
  nlohmann::json with_profile(nlohmann::json params = nlohmann::json::object()) const;

  // Prints a failed outcome on standard error; returns its exit status (1 or 3).
  int fail(const CallOutcome& outcome);
  // "error: " + `message` on standard error; returns `status`.
  int error(const std::string& message, int status);
  // "note: " + `message` on standard error.
  void note(const std::string& message);

  void print(const std::string& text);  // to standard output as it is
  void print_json(const nlohmann::json& value);
  void print_table(const Table& table);

  // The profile a command works on (--profile, else the first one) and whether it is in admin
  // mode; an exit status when it cannot be told (already reported).
  std::variant<ProfileMode, int> profile_mode();
  // profile_mode() for an action that changes the homeserver only in admin mode: on another
  // profile the service would acknowledge it without effect, so it is refused with a note (1).
  std::variant<ProfileMode, int> admin_profile();

  // The end of an action: a failure reported, else the result as JSON with --json or `done_text`.
  int finish(const CallOutcome& done, const std::string& done_text);

  // The end of a dry run: a failure reported, else the answer as JSON with --json, or its
  // sentence and details as indented lines.
  int finish_dry_run(const CallOutcome& done);
  // The describe_profiles entry of `name` (empty: the service's default profile); nullopt when
  // it cannot be had.
  std::optional<nlohmann::json> describe(const std::string& name);
  // Why the profile of the latest call has no access token, when the service says.
  std::optional<std::string> missing_token_cause();
  // After a list that came back empty: notes that say why it may be (no token and its cause, a
  // homeserver that does not answer, and `outside_admin_mode` for a profile not in admin mode).
  void explain_empty_list(const char* what, const char* outside_admin_mode);
  // The profile the latest call named; empty: the service's default.
  const std::string& last_profile() const { return last_profile_; }

  // Before a destructive action: nullopt to go on, else the exit status (already reported).
  // `yes` answers the question; without a terminal and without `yes` the action is refused.
  std::optional<int> confirm(const std::string& question, bool yes, const std::string& what);

  // A new password: one line from standard input with `from_stdin`, else asked twice on the
  // terminal. An exit status when none was obtained (already reported).
  std::variant<std::string, int> new_password(bool from_stdin, const std::string& prompt);

 private:
  std::unique_ptr<RpcClient> client_;
  std::string socket_problem_;
  std::string last_profile_;
};

// The session state of a describe_profiles entry ("active", "failed", "none", "pending"), or
// empty when the service does not report it.
std::string session_state(const nlohmann::json& profile);
// Why that profile has no token, as words ("the last login to URL failed 12 s ago: ..."); nullopt
// when it has one or the service does not say.
std::optional<std::string> session_cause(const nlohmann::json& profile);

// True when the text `member` of `object` contains `needle` (given in lower case), in any case.
bool contains_text(const nlohmann::json& object, const char* member, const std::string& needle);

// A profile name as messages show it: quoted, and safe for the terminal.
std::string quoted_profile(const std::string& name);

// Each subcommand group registers itself on `app`.
void add_status_command(CLI::App& app, Context& ctx);
void add_profiles_command(CLI::App& app, Context& ctx);
void add_users_commands(CLI::App& app, Context& ctx);
// More `users` subcommands (needs add_users_commands first), and the token and media groups.
void add_account_commands(CLI::App& app, Context& ctx);
void add_tokens_commands(CLI::App& app, Context& ctx);
void add_media_commands(CLI::App& app, Context& ctx);
void add_rooms_commands(CLI::App& app, Context& ctx);
// After add_rooms_commands: adds show, members, delete and purge-history to its group.
void add_room_moderation_commands(CLI::App& app, Context& ctx);
void add_reports_commands(CLI::App& app, Context& ctx);
void add_notice_command(CLI::App& app, Context& ctx);
void add_messages_commands(CLI::App& app, Context& ctx);
void add_config_commands(CLI::App& app, Context& ctx);
void add_call_command(CLI::App& app, Context& ctx);
void add_audit_command(CLI::App& app, Context& ctx);

// "Example:" and one command line, for the end of a subcommand's help.
std::string example(const std::string& command_line);

// A member of a result object as display text: strings as they are, booleans as yes/no, null or
// absent as "-".
std::string field(const nlohmann::json& object, const char* name);

}  // namespace roomwell::cli
