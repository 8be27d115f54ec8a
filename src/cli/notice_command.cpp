// notice USER_ID TEXT: a server notice to one user (admin mode).
#include "context.hpp"
#include "terminal.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// A Matrix event is at most 65,536 bytes; a longer text could never be sent.
constexpr std::size_t kMaxText = 65536;

// As with send, a text of "-" stands for standard input.
struct NoticeOptions {
  std::string user_id;
  std::string text;
};

// The text is settled and checked before the admin profile is asked for, so an empty or overlong
// notice fails without any call to the service.
int run_notice(Context& ctx, const NoticeOptions& o) {
  std::string text = o.text;
  if (text == "-") {
    auto read = read_stdin_text(kMaxText);
    if (!read) return ctx.error("the notice on standard input is longer than 65536 bytes", kExitUsage);
    text = std::move(*read);
  }
  if (text.empty()) return ctx.error("the notice is empty", kExitUsage);
  if (text.size() > kMaxText) return ctx.error("the notice is longer than 65536 bytes", kExitUsage);
  auto mode = ctx.admin_profile();
  // An int here is an exit status and ends the command; after this the variant can only hold the
  // profile.
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto m = std::get<ProfileMode>(mode);
  const CallOutcome sent =
      ctx.call("send_server_notice", {{"profile", m.name}, {"user_id", o.user_id}, {"body", text}});
  // The success line is built before finish sees the outcome, so a failed call must not break it.
  // value() throws on anything but an object, hence the tests first.
  const std::string event_id =
      sent.ok() && sent.value.is_object() ? sent.value.value("event_id", std::string()) : std::string();
  return ctx.finish(sent, "Notice sent to " + cell_text(o.user_id) + " on profile " + quoted_profile(m.name) +
                              ", event " + cell_text(event_id) + ".\n");
}

}  // namespace

// The closure holds ctx by reference and shares ownership of opts, because it runs after this
// function has returned.
void add_notice_command(CLI::App& app, Context& ctx) {
  auto opts = std::make_shared<NoticeOptions>();
  auto* notice = app.add_subcommand("notice", "Send a server notice to one user (admin mode)");
  notice->add_option("USER_ID", opts->user_id, "The user, e.g. '@alice:example.org'")->required();
  notice->add_option("TEXT", opts->text, "The notice; - reads it from standard input")->required();
  notice->footer(example("tavro-roomwell --profile ops notice '@alice:example.org' 'Maintenance at 18:00 UTC'"));
  notice->callback([&ctx, opts] { ctx.action = [&ctx, opts] { return run_notice(ctx, *opts); }; });
}

}  // namespace roomwell::cli
