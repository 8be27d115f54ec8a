// users show | devices | logout | sessions | rooms | admin | shadow-ban (admin mode)
#include "admin_support.hpp"
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

Table device_table(const json& devices) {
  Table table{{"DEVICE ID", "DISPLAY NAME", "LAST SEEN", "IP", "USER AGENT"}, {}, {"DISPLAY NAME", "USER AGENT"}};
  for (const auto& d : devices) {
    table.rows.push_back({field(d, "device_id"), field(d, "display_name"), time_cell(d.value("last_seen_ts", json())),
                          field(d, "last_seen_ip"), field(d, "last_seen_user_agent")});
  }
  return table;
}

Table room_table(const json& rooms) {
  Table table{{"ROOM ID"}, {}};
  for (const auto& r : rooms) {
    if (r.is_string()) table.rows.push_back({r.get<std::string>()});
  }
  return table;
}

// A list result as a table, or as the service gave it with --json.
template <typename Build>
int print_list(Context& ctx, const std::string& method, const std::string& user_id, Build build) {
  const CallOutcome listed = ctx.call(method, ctx.with_profile({{"user_id", user_id}}));
  if (!listed.ok()) return ctx.fail(listed);
  if (ctx.options.json) {
    ctx.print_json(listed.value);
  } else {
    ctx.print_table(build(listed.value.is_array() ? listed.value : json::array()));
  }
  return kExitOk;
}

int run_show(Context& ctx, const std::string& user_id) {
  const CallOutcome user = ctx.call("get_user", ctx.with_profile({{"user_id", user_id}}));
  if (!user.ok()) return ctx.fail(user);
  const CallOutcome devices = ctx.call("list_user_devices", ctx.with_profile({{"user_id", user_id}}));
  if (!devices.ok()) return ctx.fail(devices);
  const CallOutcome rooms = ctx.call("list_user_rooms", ctx.with_profile({{"user_id", user_id}}));
  if (!rooms.ok()) return ctx.fail(rooms);
  if (ctx.options.json) {
    ctx.print_json({{"user", user.value}, {"devices", devices.value}, {"rooms", rooms.value}});
    return kExitOk;
  }
  const json& u = user.value;
  // Synapse keeps the creation time in seconds.
  const json created = u.value("creation_ts", json());
  std::string threepids;
  for (const auto& t : u.value("threepids", json::array())) {
    if (!threepids.empty()) threepids += ", ";
    threepids += field(t, "medium") + " " + field(t, "address");
  }
  Table details{{"FIELD", "VALUE"}, {}, {"VALUE"}};
  details.rows = {
      {"user id", field(u, "user_id")},
      {"display name", field(u, "displayname")},
      {"avatar", field(u, "avatar_url")},
      {"admin", field(u, "admin")},
      {"deactivated", field(u, "deactivated")},
      {"shadow-banned", field(u, "shadow_banned")},
      {"created", created.is_number_integer() ? local_time(created.get<std::int64_t>() * 1000) : "-"},
      {"user type", field(u, "user_type")},
      {"third-party ids", threepids.empty() ? "-" : threepids},
      {"devices", field(u, "devices")},
      {"last seen", time_cell(u.value("last_seen_ts", json()))},
  };
  ctx.print_table(details);
  ctx.print("\n");
  ctx.print_table(device_table(devices.value.is_array() ? devices.value : json::array()));
  ctx.print("\n");
  ctx.print_table(room_table(rooms.value.is_array() ? rooms.value : json::array()));
  return kExitOk;
}

int run_sessions(Context& ctx, const std::string& user_id) {
  auto build = [](const json& sessions) {
    Table table{{"DEVICE ID", "IP", "LAST SEEN", "USER AGENT"}, {}, {"USER AGENT"}};
    for (const auto& s : sessions) {
      table.rows.push_back({field(s, "device_id"), field(s, "ip"), time_cell(s.value("last_seen_ts", json())),
                            field(s, "user_agent")});
    }
    return table;
  };
  return print_list(ctx, "list_user_sessions", user_id, build);
}

struct LogoutOptions {
  std::string user_id;
  std::vector<std::string> devices;
  bool all = false;
  bool yes = false;
  bool dry_run = false;
};

int run_logout(Context& ctx, const LogoutOptions& o) {
  if (o.devices.empty() == !o.all) return ctx.error("give --device ID (one or more) or --all", kExitUsage);
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  std::vector<std::string> ids = o.devices;
  if (o.all) {
    const CallOutcome listed = ctx.call("list_user_devices", {{"profile", profile}, {"user_id", o.user_id}});
    if (!listed.ok()) return ctx.fail(listed);
    for (const auto& d : listed.value) {
      if (d.is_object() && d.contains("device_id") && d["device_id"].is_string()) ids.push_back(d["device_id"].get<std::string>());
    }
    if (ids.empty()) {
      ctx.note(cell_text(o.user_id) + " has no device to log out");
      if (ctx.options.json) ctx.print_json(true);
      return kExitOk;
    }
  }
  json params = {{"profile", profile}, {"user_id", o.user_id}, {"device_ids", ids}};
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("delete_user_devices", params));
  }
  const std::string count = std::to_string(ids.size()) + (ids.size() == 1 ? " device" : " devices");
  if (auto stop = ctx.confirm("Log out " + count + " of " + o.user_id + " on profile " + quoted_profile(profile) + "?",
                              o.yes, "log out devices of " + o.user_id)) {
    return *stop;
  }
  const CallOutcome done = ctx.call("delete_user_devices", params);
  return ctx.finish(done, "Logged out " + count + " of " + cell_text(o.user_id) + " on profile " +
                              quoted_profile(profile) + ".\n");
}

struct AdminOptions {
  std::string user_id;
  bool grant = false;
  bool revoke = false;
  bool force = false;
  bool yes = false;
  bool dry_run = false;
};

int run_admin(Context& ctx, const AdminOptions& o) {
  if (o.grant == o.revoke) return ctx.error("give --grant or --revoke", kExitUsage);
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  json params = {{"profile", profile}, {"user_id", o.user_id}, {"admin", o.grant}};
  if (o.force) params["force"] = true;
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("set_user_admin", params));
  }
  const std::string what = o.grant ? "grant server administrator rights to " + o.user_id
                                   : "revoke the server administrator rights of " + o.user_id;
  std::string question = (o.grant ? "Grant server administrator rights to " : "Revoke the server administrator rights of ") +
                         o.user_id + " on profile " + quoted_profile(profile) + "?";
  if (auto stop = ctx.confirm(question, o.yes, what)) return *stop;
  const CallOutcome done = ctx.call("set_user_admin", params);
  return ctx.finish(done, std::string(o.grant ? "Granted server administrator rights to " : "Revoked the server administrator rights of ") +
                              cell_text(o.user_id) + " on profile " + quoted_profile(profile) + ".\n");
}

struct ShadowBanOptions {
  std::string user_id;
  bool undo = false;
  bool yes = false;
  bool dry_run = false;
};

int run_shadow_ban(Context& ctx, const ShadowBanOptions& o) {
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const std::string profile = std::get<ProfileMode>(mode).name;
  json params = {{"profile", profile}, {"user_id", o.user_id}, {"shadow_banned", !o.undo}};
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("set_shadow_ban", params));
  }
  const std::string what = o.undo ? "lift the shadow-ban of " + o.user_id : "shadow-ban " + o.user_id;
  std::string question = (o.undo ? "Lift the shadow-ban of " : "Shadow-ban ") + o.user_id + " on profile " +
                         quoted_profile(profile) + "?";
  if (auto stop = ctx.confirm(question, o.yes, what)) return *stop;
  const CallOutcome done = ctx.call("set_shadow_ban", params);
  return ctx.finish(done, std::string(o.undo ? "Lifted the shadow-ban of " : "Shadow-banned ") + cell_text(o.user_id) +
                              " on profile " + quoted_profile(profile) + ".\n");
}

CLI::App* user_command(CLI::App& users, const char* name, const char* description, std::string& user_id,
                       const std::string& example_line) {
  auto* sub = users.add_subcommand(name, description);
  sub->add_option("USER_ID", user_id, "The full user id, e.g. @alice:example.org")->required();
  sub->footer(example(example_line));
  return sub;
}

}  // namespace

void add_account_commands(CLI::App& app, Context& ctx) {
  CLI::App* users = app.get_subcommand("users");

  auto show_id = std::make_shared<std::string>();
  auto* show = user_command(*users, "show", "An account's details, devices and rooms (admin mode)", *show_id,
                            "tavro-roomwell users show @alice:example.org");
  show->callback([&ctx, show_id] { ctx.action = [&ctx, show_id] { return run_show(ctx, *show_id); }; });

  auto devices_id = std::make_shared<std::string>();
  auto* devices = user_command(*users, "devices", "An account's devices with last address and time (admin mode)",
                               *devices_id, "tavro-roomwell users devices @alice:example.org");
  devices->callback([&ctx, devices_id] {
    ctx.action = [&ctx, devices_id] { return print_list(ctx, "list_user_devices", *devices_id, device_table); };
  });

  auto sessions_id = std::make_shared<std::string>();
  auto* sessions = user_command(*users, "sessions", "An account's connections, newest first (admin mode)", *sessions_id,
                                "tavro-roomwell users sessions @alice:example.org");
  sessions->callback([&ctx, sessions_id] { ctx.action = [&ctx, sessions_id] { return run_sessions(ctx, *sessions_id); }; });

  auto rooms_id = std::make_shared<std::string>();
  auto* rooms = user_command(*users, "rooms", "The rooms an account has joined (admin mode)", *rooms_id,
                             "tavro-roomwell users rooms @alice:example.org");
  rooms->callback([&ctx, rooms_id] {
    ctx.action = [&ctx, rooms_id] { return print_list(ctx, "list_user_rooms", *rooms_id, room_table); };
  });

  auto logout_opts = std::make_shared<LogoutOptions>();
  auto* logout = user_command(*users, "logout", "Log devices of an account out: their tokens stop working (admin mode; asks first)",
                              logout_opts->user_id, "tavro-roomwell users logout @alice:example.org --device QBUAZIFURK");
  logout->add_option("--device", logout_opts->devices, "A device to log out (repeat for more)")->type_name("ID");
  logout->add_flag("--all", logout_opts->all, "Every device of the account");
  logout->add_flag("--dry-run", logout_opts->dry_run, "Show what would be logged out; change nothing");
  logout->add_flag("--yes,-y", logout_opts->yes, "Do not ask; needed without a terminal");
  logout->callback([&ctx, logout_opts] { ctx.action = [&ctx, logout_opts] { return run_logout(ctx, *logout_opts); }; });

  auto admin_opts = std::make_shared<AdminOptions>();
  auto* admin = user_command(*users, "admin", "Grant or revoke server administrator rights (admin mode; asks first)",
                             admin_opts->user_id, "tavro-roomwell users admin @alice:example.org --grant");
  admin->add_flag("--grant", admin_opts->grant, "Make the account a server administrator");
  admin->add_flag("--revoke", admin_opts->revoke, "Take its administrator rights");
  admin->add_flag("--force", admin_opts->force,
                  "Revoke even the profile's own account or the last active administrator (still asks)");
  admin->add_flag("--dry-run", admin_opts->dry_run, "Show what would change; change nothing");
  admin->add_flag("--yes,-y", admin_opts->yes, "Do not ask; needed without a terminal");
  admin->callback([&ctx, admin_opts] { ctx.action = [&ctx, admin_opts] { return run_admin(ctx, *admin_opts); }; });

  auto ban_opts = std::make_shared<ShadowBanOptions>();
  auto* ban = user_command(*users, "shadow-ban",
                           "Shadow-ban an account: its messages are accepted but reach nobody (admin mode; asks first)",
                           ban_opts->user_id, "tavro-roomwell users shadow-ban @spammer:example.org");
  ban->add_flag("--undo", ban_opts->undo, "Lift the shadow-ban");
  ban->add_flag("--dry-run", ban_opts->dry_run, "Show what would change; change nothing");
  ban->add_flag("--yes,-y", ban_opts->yes, "Do not ask; needed without a terminal");
  ban->callback([&ctx, ban_opts] { ctx.action = [&ctx, ban_opts] { return run_shadow_ban(ctx, *ban_opts); }; });
}

}  // namespace roomwell::cli
