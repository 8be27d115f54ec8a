// profiles: the service's connection profiles.
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

int run_profiles(Context& ctx) {
  const CallOutcome described = ctx.call("describe_profiles");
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
    const auto api = p.is_object() ? p.find("admin_api") : p.end();
    const bool admin = p.is_object() && api != p.end() && api->is_string();
    table.rows.push_back({field(p, "name"), field(p, "server_url"), field(p, "username"),
                          admin ? api->get<std::string>() : "no", field(p, "has_registration_token")});
  }
  ctx.print_table(table);
  return kExitOk;
}

}  // namespace

void add_profiles_command(CLI::App& app, Context& ctx) {
  auto* sub = app.add_subcommand("profiles", "The connection profiles the service has loaded");
  sub->footer(example("tavro-roomwell profiles --json"));
  sub->callback([&ctx] { ctx.action = [&ctx] { return run_profiles(ctx); }; });
}

}  // namespace roomwell::cli
