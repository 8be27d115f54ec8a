// media list | quarantine | protect | delete | delete-old | purge-remote | usage (admin mode)
#include "admin_support.hpp"
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// An element that is not an object, a missing member and a value that is not an integer all come
// out as "-", so one odd entry still gives a full row. The type test comes first because value()
// throws on anything but an object.
std::string size_cell(const json& object, const char* name) {
  const json v = object.is_object() ? object.value(name, json()) : json();
  return v.is_number_integer() ? size_text(v.get<std::int64_t>()) : "-";
}

// Exactly one of user_id and room_id must be set. The other three fields shape only the listing by
// user; the listing by room does not send them.
struct ListOptions {
  std::string user_id;
  std::string room_id;
  std::int64_t limit = 50;
  std::int64_t from = 0;
  std::string order_by;
};

int run_list(Context& ctx, const ListOptions& o) {
  // The two sides are equal when both options are empty and when both are given, so this one test
  // refuses "none" as well as "both". Below it, an empty room_id means user_id is set.
  if (o.user_id.empty() == o.room_id.empty()) return ctx.error("give --user USER_ID or --room ROOM_ID", kExitUsage);
  if (!o.room_id.empty()) {
    const CallOutcome listed = ctx.call("list_room_media", ctx.with_profile({{"room_id", o.room_id}}));
    if (!listed.ok()) return ctx.fail(listed);
    if (ctx.options.json) {
      ctx.print_json(listed.value);
      return kExitOk;
    }
    Table table{{"MXC URI", "ORIGIN"}, {}};
    // The reply keeps local and remote URIs in two arrays, and the key of each array doubles as
    // its ORIGIN cell. Local files therefore come first. An absent array is read as an empty one
    // and adds no rows.
    for (const char* origin : {"local", "remote"}) {
      for (const auto& uri : listed.value.value(origin, json::array())) {
        if (uri.is_string()) table.rows.push_back({uri.get<std::string>(), origin});
      }
    }
    ctx.print_table(table);
    return kExitOk;
  }
  json params = {{"user_id", o.user_id}, {"limit", o.limit}, {"from", o.from}};
  // Both keys are left out when no order was asked for, which leaves the order to the service.
  // "dir" is sent only together with "order_by".
  if (!o.order_by.empty()) {
    params["order_by"] = o.order_by;
    params["dir"] = "b";  // largest, newest or last first: what an operator looks for
  }
  const CallOutcome listed = ctx.call("list_user_media", ctx.with_profile(std::move(params)));
  if (!listed.ok()) return ctx.fail(listed);
  if (ctx.options.json) {
    ctx.print_json(listed.value);
    return kExitOk;
  }
  Table table{{"MEDIA ID", "TYPE", "SIZE", "NAME", "CREATED", "LAST USED", "QUARANTINED", "PROTECTED"}, {}, {"NAME"}};
  for (const auto& m : listed.value.value("media", json::array())) {
    // The cells must stay in the order of the eight headings above. A file counts as quarantined
    // when "quarantined_by" holds a string; null or an absent member gives "no".
    table.rows.push_back({field(m, "media_id"), field(m, "media_type"), size_cell(m, "media_length"),
                          field(m, "upload_name"), time_cell(m.value("created_ts", json())),
                          time_cell(m.value("last_access_ts", json())),
                          m.value("quarantined_by", json()).is_string() ? "yes" : "no", field(m, "safe_from_quarantine")});
  }
  ctx.print_table(table);
  const json next = listed.value.value("next_token", json());
  // The note appears only when the reply carries an integer token. With a next_token of 50 it ends
  // in "--from 50", which the user can pass back as it stands to get the following page. JSON
  // output has returned by now, so it gets no such note.
  if (next.is_number_integer()) {
    ctx.note("more files: " + field(listed.value, "total") + " in all; the next page starts at --from " + next.dump());
  }
  return kExitOk;
}

// Shared by three commands, each with its own instance. Quarantine uses every field, protect reads
// only media and undo, and delete reads neither room_id nor undo.
struct TargetOptions {
  std::string media;
  std::string user_id;
  std::string room_id;
  bool undo = false;
  bool yes = false;
  bool dry_run = false;
};

// The order matters: the target is checked first, then the admin profile, then a dry run leaves,
// and only after the confirmation is the real call made. One params object serves both calls, so
// the dry run asks about the same target.
int run_quarantine(Context& ctx, const TargetOptions& o) {
  // Each non-empty field adds 1. An MXC together with --room gives 2 and no target at all gives 0;
  // both are refused, and the if/else chain below can rely on exactly one being set.
  const int targets = !o.media.empty() + !o.user_id.empty() + !o.room_id.empty();
  if (targets != 1) return ctx.error("give one of MXC, --room ROOM_ID and --user USER_ID", kExitUsage);
  // Only the branch for a single file sends "undo". Without this test, --undo with --room would
  // ask about a release and then send a plain quarantine request for the whole room.
  if (o.undo && o.media.empty()) return ctx.error("--undo applies to one file (MXC) only", kExitUsage);
  auto mode = ctx.admin_profile();
  // The variant holds either an exit status, which ends the command here, or the profile to work
  // on. std::get below is valid only because the int case has returned.
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  json params = {{"profile", profile}};
  std::string what;
  if (!o.media.empty()) {
    params["media"] = o.media;
    if (o.undo) params["undo"] = true;
    what = o.media;
  } else if (!o.room_id.empty()) {
    params["room_id"] = o.room_id;
    what = "the media of " + o.room_id;
  } else {
    params["user_id"] = o.user_id;
    what = "the media of " + o.user_id;
  }
  // The dry run leaves before the confirmation, so it asks nothing and needs no --yes.
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("quarantine_media", params));
  }
  const std::string verb = o.undo ? "release from quarantine " : "quarantine ";
  if (auto stop = ctx.confirm(std::string(o.undo ? "Release " : "Quarantine ") + what + (o.undo ? " from quarantine" : "") +
                                  " on profile " + quoted_profile(profile) + "?",
                              o.yes, verb + what)) {
    return *stop;
  }
  const CallOutcome done = ctx.call("quarantine_media", params);
  if (!done.ok()) return ctx.fail(done);
  if (ctx.options.json) {
    ctx.print_json(done.value);
  } else {
    ctx.print(std::string(o.undo ? "Released " : "Quarantined ") + field(done.value, "count") + " file(s) on profile " +
              quoted_profile(profile) + ".\n");
  }
  return kExitOk;
}

// Unlike quarantine and delete, this asks no question, has no dry run and takes its profile
// through with_profile. "undo" is sent only when set, so a plain request holds just the media id
// besides what with_profile adds.
int run_protect(Context& ctx, const TargetOptions& o) {
  json params = {{"media_id", o.media}};
  if (o.undo) params["undo"] = true;
  const CallOutcome done = ctx.call("protect_media", ctx.with_profile(std::move(params)));
  return ctx.finish(done, std::string(o.undo ? "No longer protected: " : "Protected from quarantine: ") +
                              cell_text(o.media) + "\n");
}

// The last step of both delete and delete-old, whose replies carry the count as "total". It also
// handles a failed call, so the callers pass the outcome on without checking it.
int print_deleted(Context& ctx, const CallOutcome& done, const std::string& profile) {
  if (!done.ok()) return ctx.fail(done);
  if (ctx.options.json) {
    ctx.print_json(done.value);
  } else {
    ctx.print("Deleted " + field(done.value, "total") + " file(s) on profile " + quoted_profile(profile) + ".\n");
  }
  return kExitOk;
}

int run_delete(Context& ctx, const TargetOptions& o) {
  // As in the list command, equal sides mean that neither or both were given. After this test an
  // empty media field implies a user id, which the choices below depend on.
  if (o.media.empty() == o.user_id.empty()) return ctx.error("give MXC or --user USER_ID", kExitUsage);
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  json params = {{"profile", profile}};
  if (!o.media.empty()) {
    params["media"] = o.media;
  } else {
    params["user_id"] = o.user_id;
  }
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("delete_media", params));
  }
  const std::string what = o.media.empty() ? "every file uploaded by " + o.user_id : o.media;
  // This is the last stop before files are deleted for good, so it must stay ahead of the call
  // below. The question names both the target and the profile.
  if (auto stop = ctx.confirm("Delete " + what + " on profile " + quoted_profile(profile) + "? This cannot be undone.",
                              o.yes, "delete " + what)) {
    return *stop;
  }
  return print_deleted(ctx, ctx.call("delete_media", params), profile);
}

// Used by delete-old and purge-remote. The latter has no options for larger_than and
// include_profiles and does not read them.
struct OldOptions {
  std::string before;
  std::string larger_than;
  bool include_profiles = false;
  bool yes = false;
  bool dry_run = false;
};

// The time and the size are parsed before the admin profile is asked for, so a mistyped option is
// reported first.
int run_delete_old(Context& ctx, const OldOptions& o) {
  // A duration such as 90d is turned into a fixed time once, here. The question and the call then
  // use the same cutoff, however long the operator takes to answer.
  auto before = parse_time_before_now(o.before);
  if (!before) return bad_time(ctx, "--before", o.before);
  // 0 stands for no size limit. It is still sent to the service, but the question mentions a size
  // only when the value is above 0.
  std::int64_t size_gt = 0;
  if (!o.larger_than.empty()) {
    auto size = parse_size(o.larger_than);
    if (!size) return bad_size(ctx, "--larger-than", o.larger_than);
    size_gt = *size;
  }
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  // "keep_profiles" is the reverse of the option: without --include-profiles it is true and
  // avatars are kept. Dropping the negation would delete avatars by default.
  json params = {{"profile", profile}, {"before_ts", *before}, {"size_gt", size_gt}, {"keep_profiles", !o.include_profiles}};
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("delete_old_media", params));
  }
  // Spells out every condition of the request, including what happens to avatars, so that the
  // operator confirms the same selection that params describes.
  const std::string what = "local media last used before " + local_time(*before) +
                           (size_gt > 0 ? " and larger than " + size_text(size_gt) : std::string()) +
                           (o.include_profiles ? ", avatars included" : ", avatars kept");
  if (auto stop = ctx.confirm("Delete " + what + " on profile " + quoted_profile(profile) + "? This cannot be undone.",
                              o.yes, "delete old media")) {
    return *stop;
  }
  return print_deleted(ctx, ctx.call("delete_old_media", params), profile);
}

// Follows the same steps as delete-old, without a size or avatar condition: parse the time, get
// the admin profile, leave on a dry run, confirm, then call.
int run_purge_remote(Context& ctx, const OldOptions& o) {
  auto before = parse_time_before_now(o.before);
  if (!before) return bad_time(ctx, "--before", o.before);
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  json params = {{"profile", profile}, {"before_ts", *before}};
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("purge_remote_media", params));
  }
  if (auto stop = ctx.confirm("Purge cached remote media last used before " + local_time(*before) + " on profile " +
                                  quoted_profile(profile) + "?",
                              o.yes, "purge remote media")) {
    return *stop;
  }
  const CallOutcome done = ctx.call("purge_remote_media", params);
  if (!done.ok()) return ctx.fail(done);
  if (ctx.options.json) {
    ctx.print_json(done.value);
  } else {
    // This reply carries its count as "deleted", not "total", so print_deleted would not find it.
    ctx.print("Purged " + field(done.value, "deleted") + " cached remote file(s) on profile " + quoted_profile(profile) + ".\n");
  }
  return kExitOk;
}

// The limit of 20 is also stated in the help text of --limit; change both together.
struct UsageOptions {
  std::int64_t limit = 20;
  std::int64_t from = 0;
  std::string order_by;
  std::string search;
};

// An empty order_by or search is left out of the request instead of being sent as an empty string,
// so the service applies its own default.
int run_usage(Context& ctx, const UsageOptions& o) {
  json params = {{"limit", o.limit}, {"from", o.from}};
  if (!o.order_by.empty()) params["order_by"] = o.order_by;
  if (!o.search.empty()) params["search"] = o.search;
  const CallOutcome usage = ctx.call("media_usage", ctx.with_profile(std::move(params)));
  if (!usage.ok()) return ctx.fail(usage);
  if (ctx.options.json) {
    ctx.print_json(usage.value);
    return kExitOk;
  }
  Table table{{"USER ID", "DISPLAY NAME", "FILES", "SIZE"}, {}, {"DISPLAY NAME"}};
  for (const auto& u : usage.value.value("users", json::array())) {
    table.rows.push_back({field(u, "user_id"), field(u, "displayname"), field(u, "media_count"), size_cell(u, "media_length")});
  }
  ctx.print_table(table);
  const json next = usage.value.value("next_token", json());
  // Works as in the list by user: the token is the start of the next page and goes back in as
  // --from.
  if (next.is_number_integer()) {
    ctx.note("more users: " + field(usage.value, "total") + " in all; the next page starts at --from " + next.dump());
  }
  return kExitOk;
}

// CLI11 keeps references to these two variables and writes them during parsing, so they must
// outlive this call. The callers pass members of option objects that their callbacks own.
void yes_and_dry_run(CLI::App* sub, bool& yes, bool& dry_run) {
  sub->add_flag("--dry-run", dry_run, "Show what would be affected; change nothing");
  sub->add_flag("--yes,-y", yes, "Do not ask; needed without a terminal");
}

}  // namespace

// Nothing is run here or in the callbacks: a callback only stores a closure in ctx.action, to be
// run later. The closures hold ctx by reference, so ctx must outlive them, and hold the options
// through a shared_ptr, since this function has returned by then.
void add_media_commands(CLI::App& app, Context& ctx) {
  auto* media = app.add_subcommand("media", "The media store: list, quarantine, protect, delete, usage (admin mode)");
  // Exactly one subcommand is needed; "media" alone is a parse error.
  media->require_subcommand(1);
  media->footer(example("tavro-roomwell media usage --limit 10"));

  auto list_opts = std::make_shared<ListOptions>();
  auto* list = media->add_subcommand("list", "A user's uploads (one page) or the media of a room");
  list->add_option("--user", list_opts->user_id, "The uploader, e.g. @alice:example.org")->type_name("USER_ID");
  list->add_option("--room", list_opts->room_id, "The room, e.g. '!abc:example.org'")->type_name("ROOM_ID");
  // The range includes both ends and is applied to a value the user gives. The default of 50 comes
  // from ListOptions and does not pass through the check.
  list->add_option("--limit", list_opts->limit, "Files per page, 1 to 100 (default 50)")->type_name("N")->check(CLI::Range(1, 100));
  list->add_option("--from", list_opts->from, "Where the page starts (the note after a page says)")->type_name("N")->check(CLI::NonNegativeNumber);
  // IsMember compares exactly, so a misspelt field or one in other letter case stops at parsing
  // and never reaches run_list.
  list->add_option("--order-by", list_opts->order_by, "Largest, newest or last first: media_length, created_ts, last_access_ts")
      ->type_name("FIELD")
      ->check(CLI::IsMember({"media_length", "created_ts", "last_access_ts", "upload_name", "media_type"}));
  list->footer(example("tavro-roomwell media list --user @alice:example.org --order-by media_length"));
  list->callback([&ctx, list_opts] { ctx.action = [&ctx, list_opts] { return run_list(ctx, *list_opts); }; });

  auto q_opts = std::make_shared<TargetOptions>();
  auto* quarantine = media->add_subcommand("quarantine", "Quarantine one file, a room's or a user's media (asks first)");
  // Not marked as required, because --room or --user may take its place. The parser accepts any
  // mix of the three, and run_quarantine enforces that exactly one is given.
  quarantine->add_option("MXC", q_opts->media, "One file, e.g. mxc://example.org/abcDEF123");
  quarantine->add_option("--room", q_opts->room_id, "Every file known in the room")->type_name("ROOM_ID");
  quarantine->add_option("--user", q_opts->user_id, "Every file the user uploaded")->type_name("USER_ID");
  quarantine->add_flag("--undo", q_opts->undo, "Release one file from quarantine");
  yes_and_dry_run(quarantine, q_opts->yes, q_opts->dry_run);
  quarantine->footer(example("tavro-roomwell media quarantine --user @spammer:example.org"));
  quarantine->callback([&ctx, q_opts] { ctx.action = [&ctx, q_opts] { return run_quarantine(ctx, *q_opts); }; });

  auto p_opts = std::make_shared<TargetOptions>();
  auto* protect = media->add_subcommand("protect", "Protect a local file from quarantine");
  // Required here, as protect has no other way to name a target; run_protect relies on this and
  // does not test for an empty id.
  protect->add_option("MEDIA_ID", p_opts->media, "The media id or its mxc URI")->required();
  protect->add_flag("--undo", p_opts->undo, "No longer protect it");
  protect->footer(example("tavro-roomwell media protect abcDEF123"));
  protect->callback([&ctx, p_opts] { ctx.action = [&ctx, p_opts] { return run_protect(ctx, *p_opts); }; });

  auto d_opts = std::make_shared<TargetOptions>();
  auto* del = media->add_subcommand("delete", "Delete one local file or every file of a user (asks first)");
  // Optional for the parser, since --user is the alternative; run_delete refuses neither and both.
  del->add_option("MXC", d_opts->media, "A local file, e.g. mxc://example.org/abcDEF123");
  del->add_option("--user", d_opts->user_id, "Every file the user uploaded")->type_name("USER_ID");
  yes_and_dry_run(del, d_opts->yes, d_opts->dry_run);
  del->footer(example("tavro-roomwell media delete --user @spammer:example.org --dry-run"));
  del->callback([&ctx, d_opts] { ctx.action = [&ctx, d_opts] { return run_delete(ctx, *d_opts); }; });

  auto old_opts = std::make_shared<OldOptions>();
  auto* old = media->add_subcommand("delete-old", "Delete local media last used before a time (asks first)");
  // Required, so there is no default age: files are deleted only against a cutoff the operator
  // typed.
  old->add_option("--before", old_opts->before, "RFC 3339, or a duration ago such as 90d")->type_name("TIME")->required();
  old->add_option("--larger-than", old_opts->larger_than, "Only files larger than SIZE, e.g. 10M")->type_name("SIZE");
  old->add_flag("--include-profiles", old_opts->include_profiles, "Delete files in use as avatars too");
  yes_and_dry_run(old, old_opts->yes, old_opts->dry_run);
  old->footer(example("tavro-roomwell media delete-old --before 90d --larger-than 10M --dry-run"));
  old->callback([&ctx, old_opts] { ctx.action = [&ctx, old_opts] { return run_delete_old(ctx, *old_opts); }; });

  // A separate instance, although the type is that of delete-old: the options of the two
  // subcommands write to different objects.
  auto purge_opts = std::make_shared<OldOptions>();
  auto* purge = media->add_subcommand("purge-remote", "Purge cached remote media last used before a time (asks first)");
  purge->add_option("--before", purge_opts->before, "RFC 3339, or a duration ago such as 30d")->type_name("TIME")->required();
  yes_and_dry_run(purge, purge_opts->yes, purge_opts->dry_run);
  purge->footer(example("tavro-roomwell media purge-remote --before 30d"));
  purge->callback([&ctx, purge_opts] { ctx.action = [&ctx, purge_opts] { return run_purge_remote(ctx, *purge_opts); }; });

  auto usage_opts = std::make_shared<UsageOptions>();
  auto* usage = media->add_subcommand("usage", "Who uses the most space: files and size per user");
  usage->add_option("--limit", usage_opts->limit, "Users per page, 1 to 100 (default 20)")->type_name("N")->check(CLI::Range(1, 100));
  usage->add_option("--from", usage_opts->from, "Where the page starts")->type_name("N")->check(CLI::NonNegativeNumber);
  usage->add_option("--order-by", usage_opts->order_by, "media_length (default), media_count, user_id or displayname")
      ->type_name("FIELD")
      ->check(CLI::IsMember({"media_length", "media_count", "user_id", "displayname"}));
  usage->add_option("--search", usage_opts->search, "Only users whose localpart or display name holds TEXT")->type_name("TEXT");
  usage->footer(example("tavro-roomwell media usage --limit 10"));
  usage->callback([&ctx, usage_opts] { ctx.action = [&ctx, usage_opts] { return run_usage(ctx, *usage_opts); }; });
}

}  // namespace roomwell::cli
