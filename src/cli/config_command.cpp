// config get | set
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// Shows just these two keys; other members of the configuration appear with --json.
void print_config(Context& ctx, const json& config) {
  Table table{{"KEY", "VALUE"}, {}, {"VALUE"}};
  for (const char* key : {"ui_port", "server_socket_path"}) table.rows.push_back({key, field(config, key)});
  ctx.print_table(table);
}

int run_get(Context& ctx) {
  const CallOutcome got = ctx.call("get_config");
  if (!got.ok()) return ctx.fail(got);
  if (ctx.options.json) {
    ctx.print_json(got.value);
  } else {
    print_config(ctx, got.value);
  }
  return kExitOk;
}

// Optional members tell "not given" from a real value: 0 is a port the option accepts, so it could
// not serve as a marker.
struct SetOptions {
  std::optional<int> ui_port;
  std::optional<std::string> socket_path;
};

int run_set(Context& ctx, const SetOptions& o) {
  // Checked first, so that a bare "config set" makes no call.
  if (!o.ui_port && !o.socket_path) return ctx.error("nothing to change: give --ui-port or --socket-path", kExitUsage);
  // update_config replaces the whole file, so the fields not given are carried over.
  const CallOutcome got = ctx.call("get_config");
  if (!got.ok()) return ctx.fail(got);
  // Setting a named member on an array or a scalar would throw in nlohmann::json, so another shape
  // is reported here instead.
  if (!got.value.is_object()) return ctx.error("the service's configuration is not an object", kExitFailed);
  // Starts from a full copy, members this command does not know included. With {"ui_port": 3000,
  // "server_socket_path": "/x"} and --ui-port 4000, the call sends port 4000 and still "/x".
  json config = got.value;
  if (o.ui_port) config["ui_port"] = *o.ui_port;
  if (o.socket_path) config["server_socket_path"] = *o.socket_path;
  const CallOutcome saved = ctx.call("update_config", config);
  if (!saved.ok()) return ctx.fail(saved);
  // JSON output is the service's answer to the update, while the table shows the configuration
  // that was sent.
  if (ctx.options.json) {
    ctx.print_json(saved.value);
  } else {
    print_config(ctx, config);
  }
  return kExitOk;
}

}  // namespace

void add_config_commands(CLI::App& app, Context& ctx) {
  auto* config = app.add_subcommand("config", "Read or change the service's configuration file");
  // "config" alone is a usage error: one of get and set must follow.
  config->require_subcommand(1);
  config->footer(example("tavro-roomwell config set --ui-port 4000"));

  auto* get = config->add_subcommand("get", "Show the configuration");
  get->footer(example("tavro-roomwell config get --json"));
  get->callback([&ctx] { ctx.action = [&ctx] { return run_get(ctx); }; });

  // Held by the callback and the stored action, which run after this function has returned.
  auto set_opts = std::make_shared<SetOptions>();
  auto* set = config->add_subcommand("set", "Change the fields given and keep the others");
  set->add_option("--ui-port", set_opts->ui_port, "The console's port (0 to 65535)")
      ->type_name("N")
      ->check(CLI::Range(0, 65535));
  set->add_option("--socket-path", set_opts->socket_path, "The server_socket_path value")->type_name("PATH");
  set->footer(example("tavro-roomwell config set --ui-port 4000"));
  set->callback([&ctx, set_opts] { ctx.action = [&ctx, set_opts] { return run_set(ctx, *set_opts); }; });
}

}  // namespace roomwell::cli
