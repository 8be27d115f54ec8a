// users list | create | deactivate | reset-password
#include "context.hpp"
#include "listing.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;


// True only for a real JSON true: a missing member, null or the string "true" all give false,
// without throwing. The filters and the check after a create rely on this for accounts whose
// answer leaves the member out.
bool flag(const json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Headers without rows, used both for the listing and as the start of user_table. Only the display
// name is free text, so it is narrowed before the user ids, which people copy into other commands.
const Table kUserColumns{{"USER ID", "DISPLAY NAME", "ADMIN", "DEACTIVATED"}, {}, {"DISPLAY NAME"}};

// The four cells must keep the order of the headers in kUserColumns.
std::vector<std::string> user_row(const json& u) {
  return {field(u, "user_id"), field(u, "displayname"), field(u, "is_admin"), field(u, "deactivated")};
}

Table user_table(const json& users) {
  Table table = kUserColumns;
  for (const auto& u : users) table.rows.push_back(user_row(u));
  return table;
}

// The filter is applied here to the rows received. The search text is also part of the query, and
// is applied here a second time only outside admin mode.
struct ListOptions {
  std::string filter;
  std::string search;
  std::size_t limit = 0;  // 0: every row
  std::string order;
  bool reverse = false;
  bool admins = false;
  bool deactivated = false;
};

// Settles the profile's mode, refuses an order it cannot have, then lets read_list hand over
// entries in batches to `take`, which filters, counts and prints them. Rows are therefore printed
// as they arrive, and an error may come after some are already out.
int run_list(Context& ctx, const ListOptions& o) {
  const auto mode = ctx.profile_mode();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto& m = std::get<ProfileMode>(mode);
  // A note and not a refusal: the filters still apply, and since a missing member counts as false,
  // accounts without the information are dropped.
  if (!m.admin && (o.admins || o.deactivated)) {
    // Outside admin mode the service cannot tell administrators or deactivated accounts.
    ctx.note("profile " + quoted_profile(m.name) +
             " is not in admin mode; the homeserver does not say which accounts are administrators or deactivated");
  }
  if (auto refused = order_needs_admin(ctx, m, o.order, o.reverse)) return *refused;
  // Outside admin mode --search can only narrow what the user directory shows, as --filter does.
  const std::string needle = lower(o.filter);
  // In admin mode this stays empty, which switches the local check off, as the homeserver does the
  // searching.
  const std::string client_search = m.admin ? std::string() : lower(o.search);
  // Each text that is not empty must be found in the id or the display name, though not both in
  // the same one. With --filter ali and --search liddell outside admin mode, @alice:example.org
  // named "Alice Liddell" passes: the first matches the id, the second the name. The flags then
  // narrow further, so --admins with --deactivated keeps only accounts that are both.
  auto keep = [&](const json& u) {
    for (const std::string* text : {&needle, &client_search}) {
      if (!text->empty() && !contains_text(u, "user_id", *text) && !contains_text(u, "displayname", *text)) return false;
    }
    if (o.admins && !flag(u, "is_admin")) return false;
    if (o.deactivated && !flag(u, "deactivated")) return false;
    return true;
  };
  // One printer serves all batches, so it is created outside `take` and finished once after the
  // last.
  ListPrinter printer(ctx, kUserColumns, user_row);
  std::size_t shown = 0;
  // Prints what passes the filters, up to --limit; false once the limit is reached.
  std::size_t received = 0;
  auto take = [&](const std::vector<json>& entries) {
    // Counted before filtering, so that "the service sent nothing" can be told from "nothing
    // matched" below; only the first is explained to the user.
    received += entries.size();
    std::vector<json> rows;
    for (const auto& u : entries) {
      // With a limit of 3 and batches of two matches, the first batch makes `shown` 2 and asks for
      // more; the second adds one row, stops here at 3, and the result is false. Only rows that
      // pass the filters count towards the limit.
      if (o.limit > 0 && shown >= o.limit) break;
      if (!u.is_object() || !keep(u)) continue;
      rows.push_back(u);
      ++shown;
    }
    printer.print(rows);
    return o.limit == 0 || shown < o.limit;
  };
  // The last value says that rows may be dropped after they arrive, in which case the limit is not
  // the number of entries to fetch: finding 20 matches can take far more than 20 accounts.
  const ListQuery query{"page_users", "users", "list_users", o.search, o.order, o.reverse, o.limit,
                        !needle.empty() || o.admins || o.deactivated};
  const int status = read_list(ctx, m, query, take);
  if (status == kExitOk && received == 0) {
    ctx.explain_empty_list("users",
                           "outside admin mode the user directory only shows users who share a room with the "
                           "profile's account or sit in public rooms; admin mode lists every account");
  }
  // After a failure the table is finished only if some of it is already printed; a success
  // finishes it even without rows.
  if (status == kExitOk || printer.started()) printer.finish();
  return status;
}

// The display name is optional and not merely empty, so that a name given as "" is still sent.
struct CreateOptions {
  std::string name;
  std::optional<std::string> displayname;
  bool admin = false;
  bool password_stdin = false;
};

// The password is obtained before the service is called, so giving up at the prompt creates
// nothing. `admin` is always sent, also when false; the display name only when given.
int run_create(Context& ctx, const CreateOptions& o) {
  auto password = ctx.new_password(o.password_stdin, "Password for the new user " + o.name + ": ");
  if (const int* status = std::get_if<int>(&password)) return *status;
  json params = {{"username", o.name}, {"password", std::get<std::string>(password)}, {"admin", o.admin}};
  if (o.displayname) params["displayname"] = *o.displayname;
  const CallOutcome created = ctx.call("create_user", ctx.with_profile(std::move(params)));
  if (!created.ok()) return ctx.fail(created);
  if (ctx.options.json) {
    ctx.print_json(created.value);
  } else {
    ctx.print_table(user_table(json::array({created.value})));
  }
  // Compares what was asked for with what the answer shows, where "-" stands for a display name
  // that is not there. The account exists by now, so a lost setting is only noted and the exit
  // status stays kExitOk; a failure status would invite a second attempt at the same name.
  const bool lost_name = o.displayname && field(created.value, "displayname") == "-";
  const bool lost_admin = o.admin && !flag(created.value, "is_admin");
  if (lost_name || lost_admin) {
    ctx.note(std::string(lost_name && lost_admin ? "the display name and the admin flag were"
                         : lost_name             ? "the display name was"
                                                 : "the admin flag was") +
             " not applied: the profile is not in admin mode");
  }
  return kExitOk;
}

// Shared by deactivate and reset-password: `force` is bound only by the first and `password_stdin`
// only by the second, and each keeps its default in the other.
struct TargetOptions {
  std::string user_id;
  bool yes = false;
  bool password_stdin = false;
  bool dry_run = false;
  bool force = false;
};

// Resolves an admin profile, then either shows a dry run or asks and deactivates. The dry run
// passes `force` along as well, so that its answer reflects the same request the real call would
// make.
int run_deactivate(Context& ctx, const TargetOptions& o) {
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  if (o.dry_run) {
    return ctx.finish_dry_run(
        ctx.call("delete_user", {{"dry_run", true}, {"force", o.force}, {"profile", profile}, {"user_id", o.user_id}}));
  }
  // --force still asks: it overrides the service's lock-out guard, not this question.
  const std::string question = "Deactivate " + o.user_id + " on profile " + quoted_profile(profile) +
                               (o.force ? ", even if it is the profile's own account or the last administrator?" : "?");
  // Skipped by --yes only as far as ctx.confirm decides; a returned value is the exit status to
  // leave with, before any change.
  if (auto stop = ctx.confirm(question, o.yes, "deactivate " + o.user_id)) return *stop;
  json params = {{"profile", profile}, {"user_id", o.user_id}};
  if (o.force) params["force"] = true;
  const CallOutcome done = ctx.call("delete_user", std::move(params));
  return ctx.finish(done, "Deactivated " + cell_text(o.user_id) + " on profile " + quoted_profile(profile) + ".\n");
}

// The steps run from harmless to final: profile, dry run, question, password, call. A dry run
// needs no password and returns before one is asked for.
int run_reset_password(Context& ctx, const TargetOptions& o) {
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  if (o.dry_run) {
    return ctx.finish_dry_run(ctx.call("reset_password", {{"dry_run", true}, {"profile", profile}, {"user_id", o.user_id}}));
  }
  if (auto stop = ctx.confirm("Reset the password of " + o.user_id + " on profile " + quoted_profile(profile) + "?", o.yes,
                              "reset the password of " + o.user_id)) {
    return *stop;
  }
  // Read only after the question is settled, so declining never asks for a password. The order
  // also matters for a pipe, as question and password would share standard input; the example in
  // the help therefore pairs --password-stdin with --yes.
  auto password = ctx.new_password(o.password_stdin, "New password for " + o.user_id + ": ");
  if (const int* status = std::get_if<int>(&password)) return *status;
  const CallOutcome done = ctx.call(
      "reset_password",
      {{"new_password", std::get<std::string>(password)}, {"profile", profile}, {"user_id", o.user_id}});
  return ctx.finish(done, "Password of " + cell_text(o.user_id) + " reset on profile " + quoted_profile(profile) + ".\n");
}

}  // namespace

// Each subcommand gets its own options object, kept alive by the shared_ptr copies in its callback
// and action after this function returns. Callbacks only fill ctx.action, so nothing reaches the
// service during parsing. ctx is held by reference and has to outlive the action.
void add_users_commands(CLI::App& app, Context& ctx) {
  auto* users = app.add_subcommand("users", "List, create, deactivate users and reset their passwords");
  users->require_subcommand(1);
  users->footer(example("tavro-roomwell users list --filter alice"));

  auto list_opts = std::make_shared<ListOptions>();
  auto* list = users->add_subcommand("list", "List the homeserver's users");
  list->add_option("--filter", list_opts->filter, "Only users whose id or display name contains TEXT (any case)")
      ->type_name("TEXT");
  list->add_option("--search", list_opts->search,
                   "Only users whose id or display name contains TEXT, searched by the homeserver (admin mode; "
                   "otherwise as --filter)")
      ->type_name("TEXT");
  // Zero is rejected here, which leaves 0 free to mean "no limit" in ListOptions.
  list->add_option("--limit", list_opts->limit, "Stop after N rows")->type_name("N")->check(CLI::PositiveNumber);
  // A field outside this set fails at parsing; whether the profile may order at all is only known
  // in run_list, once its mode is.
  list->add_option("--order", list_opts->order, "Ordered by the homeserver by FIELD (admin mode)")
      ->type_name("FIELD")
      ->check(CLI::IsMember({"name", "displayname", "creation_ts", "last_seen_ts"}));
  list->add_flag("--reverse", list_opts->reverse, "Reverse the homeserver's order (admin mode)");
  list->add_flag("--admins", list_opts->admins, "Only server administrators (admin mode)");
  list->add_flag("--deactivated", list_opts->deactivated, "Only deactivated accounts (admin mode)");
  list->footer(example("tavro-roomwell users list --search alice --order creation_ts --reverse --limit 20"));
  list->callback([&ctx, list_opts] { ctx.action = [&ctx, list_opts] { return run_list(ctx, *list_opts); }; });

  auto create_opts = std::make_shared<CreateOptions>();
  auto* create = users->add_subcommand("create", "Create a user (the password is asked for, never an argument)");
  // Takes the bare name, unlike deactivate and reset-password, which take the full user id.
  create->add_option("NAME", create_opts->name, "The new user's name (localpart), e.g. alice")->required();
  create->add_option("--displayname", create_opts->displayname, "The display name (admin mode)")->type_name("TEXT");
  create->add_flag("--admin", create_opts->admin, "Make the user a server administrator (admin mode)");
  create->add_flag("--password-stdin", create_opts->password_stdin, "Read the password from standard input (one line)");
  create->footer(example("tavro-roomwell users create alice --displayname 'Alice Liddell'"));
  create->callback([&ctx, create_opts] { ctx.action = [&ctx, create_opts] { return run_create(ctx, *create_opts); }; });

  auto deactivate_opts = std::make_shared<TargetOptions>();
  auto* deactivate = users->add_subcommand("deactivate", "Deactivate a user's account (admin mode; asks first)");
  deactivate->add_option("USER_ID", deactivate_opts->user_id, "The full user id, e.g. @alice:example.org")->required();
  deactivate->add_flag("--yes,-y", deactivate_opts->yes, "Do not ask; needed without a terminal");
  deactivate->add_flag("--dry-run", deactivate_opts->dry_run,
                       "Only show the account, its rooms and devices, and whether the service would refuse; change nothing");
  deactivate->add_flag("--force", deactivate_opts->force,
                       "Deactivate even the profile's own account or the last active administrator (still asks)");
  deactivate->footer(example("tavro-roomwell users deactivate @alice:example.org"));
  deactivate->callback(
      [&ctx, deactivate_opts] { ctx.action = [&ctx, deactivate_opts] { return run_deactivate(ctx, *deactivate_opts); }; });

  auto reset_opts = std::make_shared<TargetOptions>();
  auto* reset = users->add_subcommand("reset-password", "Set a new password for a user (admin mode; asks first)");
  reset->add_option("USER_ID", reset_opts->user_id, "The full user id, e.g. @alice:example.org")->required();
  reset->add_flag("--yes,-y", reset_opts->yes, "Do not ask; needed without a terminal");
  reset->add_flag("--password-stdin", reset_opts->password_stdin, "Read the new password from standard input (one line)");
  reset->add_flag("--dry-run", reset_opts->dry_run, "Only show the account and the devices that would be logged out; change nothing");
  reset->footer(example("printf '%s\\n' \"$NEW_PASSWORD\" | tavro-roomwell users reset-password @alice:example.org --yes --password-stdin"));
  reset->callback(
      [&ctx, reset_opts] { ctx.action = [&ctx, reset_opts] { return run_reset_password(ctx, *reset_opts); }; });
}

}  // namespace roomwell::cli
