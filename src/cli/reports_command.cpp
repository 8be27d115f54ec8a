// reports list | show: the reports users filed against events (admin mode).
#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// Reads an integer field without throwing: a non-object, an absent key, a string or a float all
// give 0. Callers therefore cannot tell a real 0 from a missing value, and where that matters they
// look at the field themselves.
std::int64_t integer_of(const json& object, const char* name) {
  const auto it = object.is_object() ? object.find(name) : object.end();
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Does its own lookup instead of calling integer_of, because a missing time has to come out as
// "-"; going through the 0 fallback would print the epoch as if it were a real date.
std::string time_of(const json& object, const char* name) {
  const auto it = object.is_object() ? object.find(name) : object.end();
  return it != object.end() && it->is_number_integer() ? local_time(it->get<std::int64_t>()) : "-";
}

// The room as people know it: its name and id, or the id alone.
std::string room_of(const json& report) {
  // field() answers "-" for a missing value, so that text is the test for an unnamed room. A
  // report with room_name "Lobby" and room_id "!abc:example.org" gives "Lobby (!abc:example.org)",
  // and without the name just the id.
  const std::string name = field(report, "room_name");
  return name == "-" ? field(report, "room_id") : name + " (" + field(report, "room_id") + ")";
}

struct ListOptions {
  std::string room_id;
  std::string user_id;
  int limit = 50;
  long long from = 0;
};

int run_list(Context& ctx, const ListOptions& o) {
  // Paging is always sent, while the two filters go in only when given, so an unused filter is
  // absent from the request instead of being an empty string.
  json params = {{"limit", o.limit}, {"from", o.from}};
  if (!o.room_id.empty()) params["room_id"] = o.room_id;
  if (!o.user_id.empty()) params["user_id"] = o.user_id;
  const CallOutcome got = ctx.call("list_event_reports", ctx.with_profile(params));
  if (!got.ok()) return ctx.fail(got);
  // JSON mode prints the whole answer untouched and returns before any table or note is built, so
  // the next page's token is found there in the answer itself.
  if (ctx.options.json) {
    ctx.print_json(got.value);
    return kExitOk;
  }
  Table table{{"ID", "RECEIVED", "ROOM", "SENDER", "REPORTER", "SCORE", "REASON"}, {}, {"ROOM", "REASON"}};
  // A non-object answer or an absent "reports" key becomes an empty array, which leaves a table
  // without rows and still exits with kExitOk.
  const json reports = got.value.is_object() ? got.value.value("reports", json::array()) : json::array();
  for (const auto& r : reports) {
    table.rows.push_back({field(r, "id"), time_of(r, "received_ts"), room_of(r), field(r, "sender"),
                          field(r, "user_id"), field(r, "score"), field(r, "reason")});
  }
  ctx.print_table(table);
  // An integer next_token is what marks a further page. On the last page, or with a token of
  // another type, no note appears. With a total of 120 and a token of 50 the note reads "120
  // reports in all; the next page: --from 50".
  const auto next = got.value.is_object() ? got.value.find("next_token") : got.value.end();
  if (next != got.value.end() && next->is_number_integer()) {
    ctx.note(std::to_string(integer_of(got.value, "total")) + " reports in all; the next page: --from " +
             std::to_string(next->get<std::int64_t>()));
  }
  return kExitOk;
}

struct ShowOptions {
  long long report_id = 0;
};

int run_show(Context& ctx, const ShowOptions& o) {
  const CallOutcome got = ctx.call("get_event_report", ctx.with_profile({{"report_id", o.report_id}}));
  if (!got.ok()) return ctx.fail(got);
  if (ctx.options.json) {
    ctx.print_json(got.value);
    return kExitOk;
  }
  const json& r = got.value;
  // The reported event is nested in the report and may be missing or not an object. Falling back
  // to an empty object lets the field() calls below run unchanged and show placeholders.
  const json event = r.is_object() && r.contains("event_json") && r["event_json"].is_object() ? r["event_json"]
                                                                                              : json::object();
  const json content = event.contains("content") && event["content"].is_object() ? event["content"] : json::object();
  ctx.print(render_fields({
      {"Report", field(r, "id")},
      {"Received", time_of(r, "received_ts")},
      {"Room", room_of(r)},
      {"Reporter", field(r, "user_id")},
      {"Reason", field(r, "reason")},
      {"Score", field(r, "score")},
      {"Event", field(r, "event_id")},
      {"Sender", field(event.contains("sender") ? event : r, "sender")},
      {"Type", field(event, "type")},
      {"Sent", time_of(event, "origin_server_ts")},
      {"Body", field(content, "body")},
  }));
  return kExitOk;
}

}  // namespace

void add_reports_commands(CLI::App& app, Context& ctx) {
  auto* reports = app.add_subcommand("reports", "The reports users filed against events (admin mode)");
  reports->require_subcommand(1);
  reports->footer(example("tavro-roomwell --profile ops reports list --limit 20"));

  // The parser writes through references into this struct, and the action runs after this function
  // has returned. The shared pointer captured by both lambdas keeps the struct alive until then.
  auto list_opts = std::make_shared<ListOptions>();
  auto* list = reports->add_subcommand("list", "One page of reports, newest first");
  list->add_option("--room", list_opts->room_id, "Only reports about events of this room")->type_name("ROOM_ID");
  list->add_option("--user", list_opts->user_id, "Only reports this user filed")->type_name("USER_ID");
  list->add_option("--limit", list_opts->limit, "Reports per page (1 to 100, default 50)")
      ->type_name("N")
      ->check(CLI::Range(1, 100));
  list->add_option("--from", list_opts->from, "Where the page starts: the number the previous page named (default 0)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  list->footer(example("tavro-roomwell --profile ops reports list --room '!abc:example.org'"));
  // Parsing only stores the work in ctx.action; nothing is called here. ctx is captured by
  // reference, so it must outlive both the parser and the stored action.
  list->callback([&ctx, list_opts] { ctx.action = [&ctx, list_opts] { return run_list(ctx, *list_opts); }; });

  auto show_opts = std::make_shared<ShowOptions>();
  auto* show = reports->add_subcommand("show", "One report with the reported event's sender, type and body");
  show->add_option("ID", show_opts->report_id, "The report's number, as reports list shows it")
      ->required()
      ->check(CLI::NonNegativeNumber);
  show->footer(example("tavro-roomwell --profile ops reports show 7"));
  show->callback([&ctx, show_opts] { ctx.action = [&ctx, show_opts] { return run_show(ctx, *show_opts); }; });
}

}  // namespace roomwell::cli
