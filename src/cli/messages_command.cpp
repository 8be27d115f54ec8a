// messages ROOM_ID | send ROOM_ID TEXT
#include "context.hpp"
#include "terminal.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// A Matrix event is at most 65,536 bytes; a longer text could never be sent.
constexpr std::size_t kMaxText = 65536;

// The limit of 50 is repeated in the help text of --limit, which also sets the range of 1 to 1000.
struct MessagesOptions {
  std::string room_id;
  int limit = 50;
};

int run_messages(Context& ctx, const MessagesOptions& o) {
  const CallOutcome got = ctx.call("get_messages", ctx.with_profile({{"limit", o.limit}, {"room_id", o.room_id}}));
  if (!got.ok()) return ctx.fail(got);
  // JSON output keeps the order the service gave, newest first; only the table below is turned
  // round.
  if (ctx.options.json) {
    ctx.print_json(got.value);
    return kExitOk;
  }
  // The service gives the newest first; people read a conversation from the top down.
  Table table{{"TIME", "SENDER", "MESSAGE"}, {}, {"MESSAGE"}};
  for (auto it = got.value.rbegin(); it != got.value.rend(); ++it) {
    const json& m = *it;
    // For an element that is not an object, end() stands for "not found". It then takes the same
    // path as a missing timestamp and shows "-", as does a timestamp that is not an integer.
    const auto ts = m.is_object() ? m.find("timestamp") : m.end();
    const std::string when = ts != m.end() && ts->is_number_integer() ? local_time(ts->get<std::int64_t>()) : "-";
    table.rows.push_back({when, field(m, "sender"), field(m, "body")});
  }
  ctx.print_table(table);
  return kExitOk;
}

// The text may be the single character "-", which stands for standard input.
struct SendOptions {
  std::string room_id;
  std::string text;
};

int run_send(Context& ctx, const SendOptions& o) {
  std::string text = o.text;
  // Only an argument that is exactly "-" switches to standard input. What is read there is not
  // tested again, so a piped "-" stays an ordinary message.
  if (text == "-") {
    auto read = read_stdin_text(kMaxText);
    // An empty result is reported as too long, so the limit given to the reader must match the
    // number in this message.
    if (!read) return ctx.error("the message on standard input is longer than 65536 bytes", kExitUsage);
    text = std::move(*read);
  }
  if (text.empty()) return ctx.error("the message is empty", kExitUsage);
  // Counts bytes, not characters: 32,768 letters of two bytes each make 65,536 and pass, while one
  // more is refused.
  if (text.size() > kMaxText) return ctx.error("the message is longer than 65536 bytes", kExitUsage);
  const CallOutcome sent = ctx.call("send_message", ctx.with_profile({{"body", text}, {"room_id", o.room_id}}));
  // A string reply is printed bare, without JSON quotes, so that scripts can use it directly. Any
  // other reply is shown as its JSON text.
  return ctx.finish(sent, cell_text(sent.value.is_string() ? sent.value.get<std::string>() : sent.value.dump()) + "\n");
}

}  // namespace

// Each callback only stores its command in ctx.action. The shared_ptr copies in the closures keep
// the options alive after this function returns.
void add_messages_commands(CLI::App& app, Context& ctx) {
  auto messages_opts = std::make_shared<MessagesOptions>();
  auto* messages = app.add_subcommand("messages", "The latest text messages of a room, oldest first");
  messages->add_option("ROOM_ID", messages_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  messages->add_option("--limit", messages_opts->limit, "How many messages (1 to 1000, default 50)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000));
  messages->footer(example("tavro-roomwell messages '!abc:example.org' --limit 10"));
  messages->callback(
      [&ctx, messages_opts] { ctx.action = [&ctx, messages_opts] { return run_messages(ctx, *messages_opts); }; });

  auto send_opts = std::make_shared<SendOptions>();
  auto* send = app.add_subcommand("send", "Send a text message to a room; prints the new event's id");
  send->add_option("ROOM_ID", send_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  send->add_option("TEXT", send_opts->text, "The message; - reads it from standard input")->required();
  send->footer(example("tavro-roomwell send '!abc:example.org' 'Maintenance at 18:00 UTC'"));
  send->callback([&ctx, send_opts] { ctx.action = [&ctx, send_opts] { return run_send(ctx, *send_opts); }; });
}

}  // namespace roomwell::cli
