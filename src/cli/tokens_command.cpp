// tokens list | create | update | delete (admin mode)
#include "admin_support.hpp"
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// A limit of 5 shows as "of 5"; a limit that is null or absent shows as "of unlimited". A limit of
// 0 is a number and stays "of 0".
std::string uses_cell(const json& t) {
  const json allowed = t.value("uses_allowed", json());
  const std::string completed = field(t, "completed");
  return completed + " of " + (allowed.is_number_integer() ? allowed.dump() : std::string("unlimited"));
}

// Cells follow the order of the headers, and the two must be changed together. No free-text
// columns are named, so all four count as such when the table is narrowed. An expiry that is not
// an integer reads "never".
Table token_table(const json& tokens) {
  Table table{{"TOKEN", "USES", "PENDING", "EXPIRES"}, {}};
  for (const auto& t : tokens) {
    const json expiry = t.value("expiry_time", json());
    table.rows.push_back({field(t, "token"), uses_cell(t), field(t, "pending"),
                          expiry.is_number_integer() ? time_cell(expiry) : "never"});
  }
  return table;
}

// Shared by list, create and update. A list answer is an array, whereas a single token may come as
// an object and is wrapped into an array of one, so that one table serves both. With --json the
// value is printed as it came, without that wrapping.
int print_tokens(Context& ctx, const CallOutcome& outcome) {
  if (!outcome.ok()) return ctx.fail(outcome);
  if (ctx.options.json) {
    ctx.print_json(outcome.value);
  } else {
    ctx.print_table(token_table(outcome.value.is_array() ? outcome.value : json::array({outcome.value})));
  }
  return kExitOk;
}

struct ListOptions {
  bool valid = false;
};

// One type for create, update and delete, each of which binds only the options it offers; the rest
// keep their defaults. The optionals tell "not given" from a given 0: --uses 0 is sent as a limit
// of 0, while leaving it out sends no limit.
struct ChangeOptions {
  std::string token;
  std::optional<std::int64_t> uses;
  std::optional<std::int64_t> length;
  std::optional<std::string> expires;
  bool unlimited = false;
  bool never = false;
  bool yes = false;
  bool dry_run = false;
};

// --expires as ms, or the usage error's exit status.
std::variant<std::int64_t, int> expiry(Context& ctx, const std::string& text) {
  // Callers tell the two results apart by type alone, looking for an int first, so the time has to
  // stay a std::int64_t.
  auto ms = parse_time_from_now(text);
  if (!ms) return bad_time(ctx, "--expires", text);
  return *ms;
}

// Only what was given goes into the parameters, and an empty token counts as not given, which
// leaves the choice to the homeserver. The time is parsed before the call, so a bad --expires
// returns its status with nothing created.
int run_create(Context& ctx, const ChangeOptions& o) {
  json params = json::object();
  if (!o.token.empty()) params["token"] = o.token;
  if (o.length) params["length"] = *o.length;
  if (o.uses) params["uses_allowed"] = *o.uses;
  if (o.expires) {
    auto ms = expiry(ctx, *o.expires);
    if (const int* status = std::get_if<int>(&ms)) return *status;
    params["expiry_time"] = std::get<std::int64_t>(ms);
  }
  return print_tokens(ctx, ctx.call("create_registration_token", ctx.with_profile(std::move(params))));
}

// A parameter left out and one set to null are different requests: null lifts the limit or the
// expiry, so it is sent only for --unlimited or --never. The pairs that exclude each other are
// refused first, because the later null would otherwise silently overwrite the number given.
int run_update(Context& ctx, const ChangeOptions& o) {
  json params = {{"token", o.token}};
  if (o.uses && o.unlimited) return ctx.error("give --uses N or --unlimited, not both", kExitUsage);
  if (o.expires && o.never) return ctx.error("give --expires TIME or --never, not both", kExitUsage);
  if (o.uses) params["uses_allowed"] = *o.uses;
  if (o.unlimited) params["uses_allowed"] = nullptr;
  if (o.expires) {
    auto ms = expiry(ctx, *o.expires);
    if (const int* status = std::get_if<int>(&ms)) return *status;
    params["expiry_time"] = std::get<std::int64_t>(ms);
  }
  if (o.never) params["expiry_time"] = nullptr;
  // The token is always present, so a size of 1 means that no change was asked for. "--uses 0"
  // makes it 2 and goes through.
  if (params.size() == 1) return ctx.error("give --uses, --unlimited, --expires or --never", kExitUsage);
  return print_tokens(ctx, ctx.call("update_registration_token", ctx.with_profile(std::move(params))));
}

// The profile is settled first and its name put into the parameters, so the dry run, the question,
// the deletion and the closing message all speak of the same one. A dry run returns before the
// question, as it changes nothing.
int run_delete(Context& ctx, const ChangeOptions& o) {
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  json params = {{"profile", profile}, {"token", o.token}};
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("delete_registration_token", params));
  }
  // A value here is the exit status to end with; an empty result means go ahead.
  if (auto stop = ctx.confirm("Delete the registration token " + o.token + " on profile " + quoted_profile(profile) + "?",
                              o.yes, "delete the registration token " + o.token)) {
    return *stop;
  }
  const CallOutcome done = ctx.call("delete_registration_token", params);
  return ctx.finish(done, "Deleted the registration token " + cell_text(o.token) + " on profile " +
                              quoted_profile(profile) + ".\n");
}

}  // namespace

// Parsing only stores the chosen work in ctx.action, to be run later. The options are held by
// shared_ptr, captured by value, because the action outlives this function; ctx is captured by
// reference and must outlive the action.
void add_tokens_commands(CLI::App& app, Context& ctx) {
  auto* tokens = app.add_subcommand("tokens", "Registration tokens: list, create, change, delete (admin mode)");
  tokens->require_subcommand(1);
  tokens->footer(example("tavro-roomwell tokens create --uses 5 --expires 7d"));

  auto list_opts = std::make_shared<ListOptions>();
  auto* list = tokens->add_subcommand("list", "Registration tokens with their uses and expiry");
  list->add_flag("--valid", list_opts->valid, "Only tokens that can still be used");
  list->footer(example("tavro-roomwell tokens list --valid"));
  list->callback([&ctx, list_opts] {
    ctx.action = [&ctx, list_opts] {
      json params = json::object();
      // Sent only when the flag is given, so a plain list carries no filter at all.
      if (list_opts->valid) params["valid"] = true;
      return print_tokens(ctx, ctx.call("list_registration_tokens", ctx.with_profile(std::move(params))));
    };
  });

  auto create_opts = std::make_shared<ChangeOptions>();
  auto* create = tokens->add_subcommand("create", "Create a registration token (the homeserver makes one unless TOKEN is given)");
  create->add_option("TOKEN", create_opts->token, "The token text: 1 to 64 of A-Z a-z 0-9 . _ ~ -");
  create->add_option("--uses", create_opts->uses, "How many registrations it allows (default: unlimited)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  create->add_option("--length", create_opts->length, "Length of the token the homeserver makes (1 to 64)")
      ->type_name("N")
      ->check(CLI::Range(1, 64));
  create->add_option("--expires", create_opts->expires, "When it stops working: RFC 3339 or a duration from now (7d)")
      ->type_name("TIME");
  create->footer(example("tavro-roomwell tokens create --uses 5 --expires 7d"));
  create->callback([&ctx, create_opts] { ctx.action = [&ctx, create_opts] { return run_create(ctx, *create_opts); }; });

  auto update_opts = std::make_shared<ChangeOptions>();
  auto* update = tokens->add_subcommand("update", "Change a registration token's uses or expiry");
  update->add_option("TOKEN", update_opts->token, "The token")->required();
  // Zero is allowed here. That --uses and --unlimited exclude each other is checked in run_update,
  // not by the parser.
  update->add_option("--uses", update_opts->uses, "How many registrations it allows")->type_name("N")->check(CLI::NonNegativeNumber);
  update->add_flag("--unlimited", update_opts->unlimited, "No limit on its uses");
  update->add_option("--expires", update_opts->expires, "When it stops working: RFC 3339 or a duration from now (7d)")
      ->type_name("TIME");
  update->add_flag("--never", update_opts->never, "It never expires");
  update->footer(example("tavro-roomwell tokens update defg --unlimited --expires 2027-01-01T00:00:00Z"));
  update->callback([&ctx, update_opts] { ctx.action = [&ctx, update_opts] { return run_update(ctx, *update_opts); }; });

  auto delete_opts = std::make_shared<ChangeOptions>();
  auto* del = tokens->add_subcommand("delete", "Delete a registration token (asks first)");
  del->add_option("TOKEN", delete_opts->token, "The token")->required();
  del->add_flag("--dry-run", delete_opts->dry_run, "Show the token that would be deleted; change nothing");
  del->add_flag("--yes,-y", delete_opts->yes, "Do not ask; needed without a terminal");
  del->footer(example("tavro-roomwell tokens delete defg"));
  del->callback([&ctx, delete_opts] { ctx.action = [&ctx, delete_opts] { return run_delete(ctx, *delete_opts); }; });
}

}  // namespace roomwell::cli
