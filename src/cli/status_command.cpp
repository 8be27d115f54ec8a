// status: health and statistics, one line per profile.
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

int run_status(Context& ctx, bool all) {
  if (all && !ctx.options.profile.empty()) return ctx.error("--all and --profile exclude each other", kExitUsage);
  // Without --all and --profile the service picks its default profile and names it in its answer.
  std::vector<std::optional<std::string>> profiles;
  if (all) {
    const CallOutcome listed = ctx.call("list_profiles");
    if (!listed.ok()) return ctx.fail(listed);
    for (const auto& name : listed.value) {
      if (name.is_string()) profiles.emplace_back(name.get<std::string>());
    }
  } else {
    profiles.emplace_back(ctx.options.profile.empty() ? std::nullopt : std::optional(ctx.options.profile));
  }

  struct Row {
    std::string name;
    json health;
    json stats;
  };
  std::vector<Row> rows;
  for (const auto& profile : profiles) {
    const json params = profile ? json{{"profile", *profile}} : json(nullptr);
    const CallOutcome health = ctx.call("health", params);
    if (!health.ok()) return ctx.fail(health);
    json stats = nullptr;
    // An unreachable homeserver would only make the statistics wait for the same failures.
    if (health.value.is_object() && health.value.value("healthy", false)) {
      const CallOutcome counted = ctx.call("server_stats", params);
      if (!counted.ok()) return ctx.fail(counted);
      stats = counted.value;
    }
    rows.push_back({profile ? *profile : field(health.value, "profile"), health.value, stats});
  }

  // Each profile's login state, read once for all of them after the calls that may have logged
  // in (none from an older service).
  json sessions = json::object();
  const CallOutcome described = ctx.call("describe_profiles");
  if (described.ok() && described.value.is_array()) {
    for (const auto& p : described.value) {
      if (p.is_object() && p.contains("name") && p["name"].is_string() && p.contains("session")) {
        sessions[p["name"].get<std::string>()] = p["session"];
      }
    }
  }

  json entries = json::array();
  Table table{{"PROFILE", "HEALTHY", "SESSION", "SERVER", "VERSION", "USERS", "ROOMS"}, {}, {"SERVER", "VERSION"}};
  for (const auto& row : rows) {
    const json session = sessions.contains(row.name) ? sessions[row.name] : json(nullptr);
    entries.push_back({{"health", row.health}, {"profile", row.name}, {"session", session}, {"stats", row.stats}});
    table.rows.push_back({row.name, field(row.health, "healthy"), field(session, "state"),
                          field(row.health, "server_name"), field(row.health, "version"),
                          field(row.stats, "total_users"), field(row.stats, "total_rooms")});
  }
  if (ctx.options.json) {
    ctx.print_json(all ? entries : entries.at(0));
  } else {
    ctx.print_table(table);
  }
  return kExitOk;
}

}  // namespace

void add_status_command(CLI::App& app, Context& ctx) {
  auto* sub = app.add_subcommand("status", "Health and statistics of a profile's homeserver (one line per profile)");
  auto all = std::make_shared<bool>(false);
  sub->add_flag("--all", *all, "Every profile, one line each");
  sub->footer(example("tavro-roomwell status --all"));
  sub->callback([&ctx, all] { ctx.action = [&ctx, all] { return run_status(ctx, *all); }; });
}

}  // namespace roomwell::cli
