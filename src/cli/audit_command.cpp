// audit: the service's audit trail, newest last, with --follow for what comes next.
#include <chrono>
#include <thread>

#include "context.hpp"
#include "roomwell/audit/times.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

constexpr auto kFollowPause = std::chrono::seconds(1);
constexpr int kPageSize = 1000;

// The values as typed. since and until stay text until run_audit turns them into UTC times, and an
// empty string means the filter was not given.
struct AuditOptions {
  std::string since;
  std::string until;
  std::string method;
  std::string target;
  int limit = 100;
  bool follow = false;
};

// "90s", "15m", "2h", "7d" before now, or an RFC 3339 time; the normalised UTC text, or nothing.
std::optional<std::string> time_argument(const std::string& text) {
  // A full time is tried first; what does not parse as one is read as digits followed by one unit
  // letter, so at least two characters are needed.
  if (auto at = audit::parse_time(text)) return audit::format_time(*at);
  if (text.size() < 2) return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // The bound is tested before each further digit, so n ends at 1000000009 at most. Even times
    // the day unit of 86400000 ms that is about 8.6e16, well inside 64 bits.
    if (text[i] < '0' || text[i] > '9' || n > 100000000) return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1000; break;
    case 'm': unit = 60 * 1000; break;
    case 'h': unit = 3600 * 1000; break;
    case 'd': unit = 86400 * 1000; break;
    default: return std::nullopt;
  }
  // For "2h", n is 2 and the unit 3600000, so the result lies 7200000 ms before now.
  return audit::format_time(audit::now_millis() - n * unit);
}

// Gives "-" for an absent or non-string member, so a record of unexpected shape still prints
// instead of throwing.
std::string text_of(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "-";
  return it->get<std::string>();
}

// Builds the cells of one record for both the table and the followed lines. Their order must match
// kHeaders.
std::vector<std::string> row(const json& r) {
  std::string when = text_of(r, "ts");
  // A timestamp that does not parse is shown as the service sent it.
  if (auto ms = audit::parse_time(when)) when = local_time(*ms);
  std::string target;
  if (const auto t = r.find("target"); t != r.end() && t->is_array()) {
    for (const auto& id : *t) {
      // Ids are joined with a comma, so ["a", "b"] becomes "a, b"; entries that are not strings
      // are left out.
      if (id.is_string()) target += (target.empty() ? "" : ", ") + id.get<std::string>();
    }
  }
  std::string result = "-";
  // Without a boolean "ok" the result stays "-" and a duration is not shown either. A success of
  // 12.34 ms reads "ok (12.3 ms)".
  if (const auto ok = r.find("ok"); ok != r.end() && ok->is_boolean()) {
    result = ok->get<bool>() ? "ok" : "error: " + text_of(r, "error");
    if (const auto d = r.find("duration_ms"); d != r.end() && d->is_number()) {
      char ms[32];
      std::snprintf(ms, sizeof ms, " (%.1f ms)", d->get<double>());
      result += ms;
    }
  }
  std::string client = text_of(r, "client");
  if (const auto peer = r.find("peer"); peer != r.end() && peer->is_object() && peer->contains("pid")) {
    client += " [pid " + (*peer)["pid"].dump() + "]";
  }
  const auto seq = r.find("seq");
  return {when,
          seq != r.end() ? seq->dump() : "-",
          text_of(r, "phase"),
          text_of(r, "method"),
          text_of(r, "profile"),
          target.empty() ? "-" : target,
          client,
          result};
}

const std::vector<std::string> kHeaders = {"TIME", "SEQ", "PHASE", "METHOD", "PROFILE", "TARGET", "CLIENT", "RESULT"};

// The filters shared by the first listing and the follow loop. The limit is left to the callers,
// since run_audit uses --limit and newer_than its own page size.
json query(const Context& ctx, const AuditOptions& o, const std::optional<std::string>& since,
           const std::optional<std::string>& until) {
  json params = json::object();
  if (since) params["since"] = *since;
  if (until) params["until"] = *until;
  if (!o.method.empty()) params["method"] = o.method;
  if (!ctx.options.profile.empty()) params["profile"] = ctx.options.profile;
  if (!o.target.empty()) params["target"] = o.target;
  return params;
}

// A missing or unusable number counts as 0. newer_than then treats the record as already seen,
// because 0 is never above its starting point.
std::uint64_t seq_of(const json& record) {
  const auto it = record.find("seq");
  return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Records newer than `after`, oldest first, page after page back to it.
std::variant<std::vector<json>, int> newer_than(Context& ctx, const json& base, std::uint64_t after) {
  std::vector<json> found;
  std::optional<std::uint64_t> before;
  // Relies on each page running from newest to oldest. With after = 50 and a page of 53, 52, 51,
  // 50, three records are kept and the scan stops at 50; the final reverse yields 51, 52, 53.
  // Paging back lets a burst larger than one page arrive whole.
  for (;;) {
    json params = base;
    params["limit"] = kPageSize;
    if (before) params["before_seq"] = *before;
    const CallOutcome page = ctx.call("get_audit_log", params);
    if (!page.ok()) return ctx.fail(page);
    const auto records = page.value.find("records");
    if (records == page.value.end() || !records->is_array()) break;
    bool reached = false;
    for (const auto& r : *records) {
      if (seq_of(r) <= after) {
        reached = true;
        break;
      }
      found.push_back(r);
    }
    const auto next = page.value.find("next_before_seq");
    // Without a usable next_before_seq there is no older page to ask for, so what was found so far
    // is the answer.
    if (reached || next == page.value.end() || !next->is_number_unsigned()) break;
    before = next->get<std::uint64_t>();
  }
  std::reverse(found.begin(), found.end());
  return found;
}

int run_audit(Context& ctx, const AuditOptions& o) {
  std::optional<std::string> since;
  std::optional<std::string> until;
  // The assignment inside the condition both stores the normalised time and tests it. An
  // unreadable time ends the command before the service is called.
  if (!o.since.empty() && !(since = time_argument(o.since))) {
    return ctx.error("--since: not a time: " + cell_text(o.since) + " (give e.g. 2026-12-21T09:00:00Z or 2h)", kExitUsage);
  }
  if (!o.until.empty() && !(until = time_argument(o.until))) {
    return ctx.error("--until: not a time: " + cell_text(o.until) + " (give e.g. 2026-12-21T09:00:00Z or 2h)", kExitUsage);
  }
  const json base = query(ctx, o, since, until);
  json params = base;
  params["limit"] = o.limit;
  const CallOutcome listed = ctx.call("get_audit_log", params);
  if (!listed.ok()) return ctx.fail(listed);
  json records = json::array();
  if (const auto r = listed.value.find("records"); r != listed.value.end() && r->is_array()) records = *r;
  // The service lists newest first, so the front record carries the highest number, and following
  // starts after it.
  std::uint64_t last = records.empty() ? 0 : seq_of(records.front());

  // Without --follow the service's whole answer is printed as one document, in its own
  // newest-first order. With --follow each record is a document of its own, oldest first.
  if (ctx.options.json && !o.follow) {
    ctx.print_json(listed.value);
    return kExitOk;
  }
  // Oldest first, so that --follow goes on at the bottom.
  std::vector<json> shown(records.rbegin(), records.rend());
  if (ctx.options.json) {
    for (const auto& r : shown) ctx.print_json(r);
  } else {
    Table table{kHeaders, {}, {"CLIENT", "RESULT", "TARGET"}};
    for (const auto& r : shown) table.rows.push_back(row(r));
    ctx.print_table(table);
  }
  if (!o.follow) return kExitOk;
  // Leaving last at 0 would make the first round of newer_than page back through all older
  // matching records, since "since" is dropped below.
  if (last == 0) {
    // Nothing yet: start after the newest record of the whole trail, whatever the filters.
    const CallOutcome newest = ctx.call("get_audit_log", json{{"limit", 1}});
    if (!newest.ok()) return ctx.fail(newest);
    if (const auto r = newest.value.find("records"); r != newest.value.end() && r->is_array() && !r->empty()) {
      last = seq_of(r->front());
    }
  }
  json follow_base = base;
  // The sequence number now marks where to start, so the time bound is no longer needed. The other
  // filters, until included, still apply.
  follow_base.erase("since");
  // Leaves the loop just when a call fails, with that call's exit status.
  for (;;) {
    std::this_thread::sleep_for(kFollowPause);
    auto more = newer_than(ctx, follow_base, last);
    if (const int* status = std::get_if<int>(&more)) return *status;
    for (const auto& r : std::get<std::vector<json>>(more)) {
      // Taking the maximum keeps the mark from moving back, which would print records twice.
      last = std::max(last, seq_of(r));
      if (ctx.options.json) {
        ctx.print_json(r);
      } else {
        std::string line;
        // Rows that come one at a time have no common column widths, so cells are joined by two
        // spaces.
        for (const auto& cell : row(r)) line += (line.empty() ? "" : "  ") + cell_text(cell);
        ctx.print(line + "\n");
      }
    }
  }
}

}  // namespace

void add_audit_command(CLI::App& app, Context& ctx) {
  // Shared ownership, because CLI11 fills the options during parsing and the stored action reads
  // them later, both after this function has returned.
  auto opts = std::make_shared<AuditOptions>();
  auto* audit = app.add_subcommand(
      "audit", "Show the service's audit trail of changes: who asked for what, and how it ended (local times)");
  audit->add_option("--since", opts->since, "Only records from TIME on: RFC 3339, or a span back from now (90s, 15m, 2h, 7d)")
      ->type_name("TIME");
  audit->add_option("--until", opts->until, "Only records up to TIME (same forms as --since)")->type_name("TIME");
  audit->add_option("--method", opts->method, "Only calls of this method, e.g. delete_user")->type_name("M");
  audit->add_option("--target", opts->target, "Only calls that act on this id (user, room, media, token, device)")
      ->type_name("ID");
  audit->add_option("--limit", opts->limit, "At most N records (1 to 1000, default 100)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000));
  audit->add_flag("--follow,-f", opts->follow, "Go on printing new records as they come (Ctrl-C ends)");
  audit->footer(example("tavro-roomwell audit --since 2h --method delete_user") +
                "The global --profile NAME keeps only calls on that profile.\n");
  audit->callback([&ctx, opts] { ctx.action = [&ctx, opts] { return run_audit(ctx, *opts); }; });
}

}  // namespace roomwell::cli
