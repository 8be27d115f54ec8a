// call METHOD [PARAMS_JSON]: any method, for what the other commands do not cover.
#include "context.hpp"
#include "roomwell/common/text.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// An absent params differs from an empty one: absent sends null, while an empty argument is parsed
// and refused as invalid JSON.
struct CallOptions {
  std::string method;
  std::optional<std::string> params;
};

int run_call(Context& ctx, const CallOptions& o) {
  json params = nullptr;
  if (o.params) {
    try {
      params = json::parse(*o.params);
    } catch (const json::parse_error& e) {
      return ctx.error("PARAMS_JSON is not valid JSON: " + std::string(strip_json_tag(e.what())), kExitUsage);
    }
    // Refuses scalars, and also a typed null, which parses but is neither an object nor an array.
    if (!params.is_object() && !params.is_array()) {
      return ctx.error("PARAMS_JSON must be a JSON object or array", kExitUsage);
    }
  }
  // --profile names the homeserver: it must never be dropped or overruled silently.
  if (!ctx.options.profile.empty()) {
    // A positional array has no named member in which the profile could go.
    if (params.is_array()) {
      return ctx.error("--profile cannot be combined with positional params; pass an object with \"profile\"",
                       kExitUsage);
    }
    // With no PARAMS_JSON the profile still needs an object to be put in.
    if (params.is_null()) params = json::object();
    const auto own = params.find("profile");
    // Naming the same profile twice is accepted. --profile a with {"profile": "b"}, or with a
    // profile that is not a string, ends as a usage error.
    if (own != params.end() && !(own->is_string() && own->get<std::string>() == ctx.options.profile)) {
      return ctx.error("--profile " + quoted_profile(ctx.options.profile) + " and the \"profile\" of PARAMS_JSON (" +
                           own->dump(-1, ' ', false, json::error_handler_t::replace) + ") differ; give only one",
                       kExitUsage);
    }
    params["profile"] = ctx.options.profile;
  }
  const CallOutcome done = ctx.call(o.method, params);
  // The text is built before finish() decides between error and result, so it is made for a failed
  // call too. The replace handler keeps dump() from throwing on invalid UTF-8.
  return ctx.finish(done, done.value.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace

void add_call_command(CLI::App& app, Context& ctx) {
  auto opts = std::make_shared<CallOptions>();
  auto* sub = app.add_subcommand("call", "Make any JSON-RPC call and print its result");
  sub->add_option("METHOD", opts->method, "The method, e.g. server_stats")->required();
  sub->add_option("PARAMS_JSON", opts->params, "Its parameters as a JSON object or array");
  sub->footer(example("tavro-roomwell call get_messages '{\"room_id\": \"!abc:example.org\", \"limit\": 5}'"));
  sub->callback([&ctx, opts] { ctx.action = [&ctx, opts] { return run_call(ctx, *opts); }; });
}

}  // namespace roomwell::cli
