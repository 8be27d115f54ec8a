// rooms show | members | delete | purge-history: the admin-mode room commands beside rooms list,
// block and unblock.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <unistd.h>

#include "context.hpp"
#include "terminal.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Pause between two status calls in follow(). It also sets how often the progress line is redrawn
// and how late the end of a task may be noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// Gives an empty string for a missing or non-string field, unlike field(), whose "-" is meant for
// display. Callers compare the result with status words or test it with empty().
std::string text_of(const json& object, const char* name) {
  const auto it = object.is_object() ? object.find(name) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Same fallback as text_of, with 0 for anything that is not an integer. Member counts missing from
// an answer are therefore shown as 0.
std::int64_t integer_of(const json& object, const char* name) {
  const auto it = object.is_object() ? object.find(name) : object.end();
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Items that are not strings are skipped, and a value that is no array, is empty or holds no
// strings gives "-". The separator depends on what has been written so far, not on the index, so a
// skipped first item leaves no leading comma: [1, "a", "b"] becomes "a, b".
std::string joined(const json& list) {
  std::string out;
  if (!list.is_array()) return "-";
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += item.get<std::string>();
  }
  return out.empty() ? "-" : out;
}

// --- show, members ---

struct RoomOptions {
  std::string room_id;
};

int run_show(Context& ctx, const RoomOptions& o) {
  const CallOutcome got = ctx.call("get_room", ctx.with_profile({{"room_id", o.room_id}}));
  if (!got.ok()) return ctx.fail(got);
  if (ctx.options.json) {
    ctx.print_json(got.value);
    return kExitOk;
  }
  const json& r = got.value;
  // Block state has three outcomes: yes, no, or "unknown" when the answer lacks a boolean. Reading
  // a missing value as "no" would tell an admin that the room is open when nothing was said about
  // it.
  const auto blocked = r.is_object() ? r.find("blocked") : r.end();
  const std::string blocked_text =
      blocked != r.end() && blocked->is_boolean() ? yes_no(blocked->get<bool>()) : std::string("unknown");
  ctx.print(render_fields({
      {"Room ID", field(r, "room_id")},
      {"Name", field(r, "name")},
      {"Topic", field(r, "topic")},
      {"Alias", field(r, "canonical_alias")},
      {"Creator", field(r, "creator")},
      {"Members", std::to_string(integer_of(r, "joined_members")) + " (" +
                      std::to_string(integer_of(r, "joined_local_members")) + " local)"},
      {"Blocked", blocked_text},
      {"Public", field(r, "public")},
      {"Federatable", field(r, "federatable")},
      {"Join rules", field(r, "join_rules")},
      {"Guest access", field(r, "guest_access")},
      {"History", field(r, "history_visibility")},
      {"Encryption", field(r, "encryption")},
      {"Version", field(r, "version")},
      {"State events", field(r, "state_events")},
  }));
  return kExitOk;
}

int run_members(Context& ctx, const RoomOptions& o) {
  const CallOutcome got = ctx.call("list_room_members", ctx.with_profile({{"room_id", o.room_id}}));
  if (!got.ok()) return ctx.fail(got);
  if (ctx.options.json) {
    ctx.print_json(got.value);
    return kExitOk;
  }
  std::string out;
  // One id per line with no heading, so the output can be piped. Entries that are not strings are
  // dropped, and an empty list prints nothing and still succeeds. The order is the one in the
  // answer; no sorting happens here.
  if (got.value.is_array()) {
    for (const auto& id : got.value) {
      if (id.is_string()) out += cell_text(id.get<std::string>()) + "\n";
    }
  }
  ctx.print(out);
  return kExitOk;
}

// --- following an asynchronous task ---

// Asks `method` for the task's state until it leaves the `running` states; on a terminal a
// progress line on standard error shows the state and the time so far (never on a pipe). The
// last answer, or the exit status when a call failed (already reported).
std::variant<json, int> follow(Context& ctx, const std::string& method, const json& params,
                               std::initializer_list<const char*> running, const std::string& what) {
  // Decided once, from standard error and not standard output, so redirecting the result to a file
  // keeps the progress line on the terminal.
  const bool progress = is_terminal(STDERR_FILENO);
  // A steady clock keeps the elapsed seconds right even if the system time is changed while the
  // task runs.
  const auto start = Clock::now();
  // There is no time limit: the loop ends only when a call fails or the status leaves the running
  // set. Both exits clear the progress line first, so that later output does not land on the
  // remains of it.
  for (;;) {
    const CallOutcome got = ctx.call(method, params);
    if (!got.ok()) {
      if (progress) std::fputs("\r\x1b[K", stderr);
      // The task was already started by the caller and is not cancelled by a failed status call.
      // The note says so, because the error alone could be read as a failed deletion or purge.
      ctx.note(what + " goes on at the homeserver; only following it failed");
      return ctx.fail(got);
    }
    const std::string status = text_of(got.value, "status");
    // An unrecognised or missing status counts as not running and ends the loop. Callers must
    // therefore compare the final status with "complete" and not take a returned value as success.
    bool still = false;
    for (const char* state : running) still = still || status == state;
    if (!still) {
      if (progress) std::fputs("\r\x1b[K", stderr);
      return got.value;
    }
    if (progress) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      // Carriage return plus the erase-line sequence redraws the same line, so a shorter state
      // leaves no characters of a longer one behind. There is no newline, hence the explicit
      // flush.
      const std::string line = "\r\x1b[K" + cell_text(what) + ": " + cell_text(status) + ", " +
                               std::to_string(seconds) + " s";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// --- delete ---

struct DeleteOptions {
  std::string room_id;
  bool no_purge = false;
  bool block = false;
  std::string message;
  std::string new_room_user;
  bool force_purge = false;
  bool no_wait = false;
  bool dry_run = false;
  bool yes = false;
};

// Shared by run_delete and run_purge. Each passes the outcome of its usual method called with
// dry_run set, and failures are reported here, so callers can hand the outcome over unchecked.
int print_dry_run(Context& ctx, const CallOutcome& got) {
  if (!got.ok()) return ctx.fail(got);
  if (ctx.options.json) {
    ctx.print_json(got.value);
    return kExitOk;
  }
  std::string out = cell_text(text_of(got.value, "would")) + "\n";
  const json details = got.value.is_object() ? got.value.value("details", json::object()) : json::object();
  std::vector<std::pair<std::string, std::string>> fields;
  // The two commands get different details back, so a row is added only for a key that is present.
  // The contains() checks also guard the lookups: operator[] on a const json requires the key to
  // exist.
  if (details.contains("members")) {
    // The total is the length of the members array, while the local count is a separate integer
    // beside it. Three listed members and local_members 2 give "3 (2 local)".
    fields.emplace_back("Members", std::to_string(details["members"].is_array() ? details["members"].size() : 0) +
                                       " (" + std::to_string(integer_of(details, "local_members")) + " local)");
  }
  if (details.contains("aliases")) fields.emplace_back("Aliases", joined(details["aliases"]));
  if (details.contains("blocked")) {
    fields.emplace_back("Blocked", details["blocked"].is_boolean() ? yes_no(details["blocked"].get<bool>()) : "unknown");
  }
  if (details.contains("before_event") && details["before_event"].is_object()) {
    const json& event = details["before_event"];
    fields.emplace_back("Before event", field(event, "event_id") + " by " + field(event, "sender") + " at " +
                                            local_time(integer_of(event, "origin_server_ts")));
  }
  out += render_fields(fields);
  out += "Nothing was changed (dry run).\n";
  ctx.print(out);
  return kExitOk;
}

// Order matters here: the profile is resolved first, a dry run leaves before the question, and the
// call that deletes is made only after confirm() has let it through. After that the command either
// returns the id at once or follows the task to its end.
int run_delete(Context& ctx, const DeleteOptions& o) {
  // Yields either the profile or an exit status to return as it is. The name is needed beyond this
  // first request: the question, the status calls and the final messages all use it, so they refer
  // to the same profile.
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto m = std::get<ProfileMode>(mode);
  // Note the inversion: the option says what to leave out, the parameter what to do. Without flags
  // the request carries purge true, block false and force_purge false.
  json params = {{"profile", m.name}, {"room_id", o.room_id}, {"purge", !o.no_purge}, {"block", o.block},
                 {"force_purge", o.force_purge}};
  if (!o.message.empty()) params["message"] = o.message;
  if (!o.new_room_user.empty()) params["new_room_user_id"] = o.new_room_user;
  // Reuses the same parameters, so the preview describes the request a real run would make. It
  // returns before confirm(), so --yes has no bearing on it.
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("delete_room", params));
  }
  // Builds the parenthesis of the question from the chosen options, so the user agrees to the
  // actual effects. With --block alone it reads "remove its members, purge it from the database,
  // block it"; adding --no-purge removes the middle part.
  std::string effects = "remove its members";
  if (!o.new_room_user.empty()) effects += " into a new room made by " + cell_text(o.new_room_user);
  if (!o.no_purge) effects += ", purge it from the database";
  if (o.block) effects += ", block it";
  // A value here means the command must not go on, and it is the exit status to return. An empty
  // result is the only way on to the deleting call.
  if (auto stop = ctx.confirm("Delete room " + cell_text(o.room_id) + " on profile " + quoted_profile(m.name) + " (" +
                                  effects + ")?",
                              o.yes, "delete " + cell_text(o.room_id))) {
    return *stop;
  }
  const CallOutcome started = ctx.call("delete_room", params);
  if (!started.ok()) return ctx.fail(started);
  // The start call returns before the work is finished; this id is what the status calls use to
  // find the task again.
  const std::string delete_id = text_of(started.value, "delete_id");
  if (o.no_wait) {
    if (ctx.options.json) {
      ctx.print_json(started.value);
    } else {
      ctx.print("Deletion of " + cell_text(o.room_id) + " started on profile " + quoted_profile(m.name) +
                ", delete id " + cell_text(delete_id) + ".\n");
    }
    return kExitOk;
  }
  // Both listed states count as still working, so a deletion that moves from "shutting_down" to
  // "purging" is followed through. Leaving one out would end the wait early and report it as
  // "ended as" that state.
  auto last = follow(ctx, "room_delete_status", {{"profile", m.name}, {"delete_id", delete_id}},
                     {"shutting_down", "purging"}, "Deleting " + o.room_id);
  if (const int* status = std::get_if<int>(&last)) return *status;
  const json& end = std::get<json>(last);
  const std::string status = text_of(end, "status");
  // Printed before the status check, so JSON mode delivers the final answer for a failed deletion
  // too, followed by the error and its exit status.
  if (ctx.options.json) ctx.print_json(end);
  // Only "complete" is success. "failed" gets its own wording, any other state is quoted as
  // received, and the homeserver's reason is appended when there is one.
  if (status != "complete") {
    const std::string reason = text_of(end, "error");
    return ctx.error("deletion of " + cell_text(o.room_id) + " " + (status == "failed" ? "failed" : "ended as '" +
                     cell_text(status) + "'") + (reason.empty() ? "" : ": " + cell_text(reason)),
                     kExitFailed);
  }
  if (!ctx.options.json) {
    std::string out = "Deleted " + cell_text(o.room_id) + " on profile " + quoted_profile(m.name) + ".\n";
    // end must be an object at this point, since text_of could not have found "complete" in
    // anything else; value() would throw on another type. "Not removed" matters even on success,
    // as it lists users who could not be kicked.
    out += render_fields({{"Removed", joined(end.value("kicked_users", json::array()))},
                          {"Not removed", joined(end.value("failed_to_kick_users", json::array()))},
                          {"Aliases moved", joined(end.value("local_aliases", json::array()))},
                          {"New room", field(end, "new_room_id")}});
    ctx.print(out);
  }
  return kExitOk;
}

// --- purge-history ---

// Milliseconds since the epoch of an RFC 3339 time ("2026-03-01T12:00:00Z", with an offset or
// fractions of a second) or of a duration before now ("90d", "12h", "30m", "45s", "2w").
std::optional<std::int64_t> parse_time(const std::string& text, std::int64_t now_ms) {
  // True when the first non-digit is the last character, which is the shape of a duration. "90d"
  // has it at index 2 of 3, whereas a date stops at the dash at index 4 and falls through to the
  // calendar branch. Digits without a unit fall through as well and are rejected there.
  if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
    const char unit = text.back();
    std::int64_t scale = 0;
    switch (unit) {
      case 's': scale = 1000; break;
      case 'm': scale = 60'000; break;
      case 'h': scale = 3'600'000; break;
      case 'd': scale = 86'400'000; break;
      case 'w': scale = 604'800'000; break;
      default: return std::nullopt;
    }
    // Must come before stoll. It leaves at most nine digits, so neither the conversion nor the
    // product can overflow: 999,999,999 weeks is about 6.05e17 ms, well within 64 bits.
    if (text.size() > 10) return std::nullopt;
    const std::int64_t n = std::stoll(text.substr(0, text.size() - 1));
    // "90d" subtracts 90 * 86,400,000 = 7,776,000,000 ms. A very long duration gives a negative
    // result, which the caller rejects as being before 1970.
    return now_ms - n * scale;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // Six is the number of stored fields; the skipped separator and %n are not counted. Requiring 19
  // consumed characters rejects shortened fields: "2026-3-1T12:00:00" fills all six but stops at
  // 17. If the text breaks off early, used keeps its initial 0.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  // Second 60 is let through because RFC 3339 allows it for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Only the first three digits count and later ones are read but dropped, so ".1239" gives
      // 123 without rounding. Fewer digits are scaled up afterwards: ".5" is first 5, then 500. A
      // dot with no digit after it is an error.
      if (digits < 3) millis = millis * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < 3; ++d) millis *= 10;
  }
  // A zone is mandatory: text that ends after the seconds or the fraction is refused, not taken as
  // local time, so a purge point never depends on the machine's time zone.
  std::int64_t offset_s = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
    offset_s = (text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Refuses anything left over, such as characters after the Z.
  if (at != text.size()) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 12:00:00+02:00 has offset_s
  // 7200 and becomes 10:00:00Z. The fraction is added after the scaling to milliseconds.
  return (utc_time(year, month, day, hour, minute, second).seconds - offset_s) * 1000 + millis;
}

struct PurgeOptions {
  std::string room_id;
  std::string before;
  std::string before_event;
  bool delete_local = false;
  bool no_wait = false;
  bool dry_run = false;
  bool yes = false;
};

// Checks all of its input before it touches the profile or makes a call, so a usage error costs no
// request. From there it takes the same path as run_delete: dry run, question, start, then follow.
int run_purge(Context& ctx, const PurgeOptions& o) {
  // The two sides are equal when both options are empty or both are given, so this one comparison
  // covers both mistakes.
  if (o.before.empty() == o.before_event.empty()) {
    return ctx.error("give exactly one of --before TIME and --before-event EVENT_ID", kExitUsage);
  }
  // Taken once and used both to resolve a duration and to check the result. With a single reading
  // "0d" equals now and passes, while a second, later reading would make the two disagree. This
  // needs the system clock, as the value is compared with calendar times.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::optional<std::int64_t> before_ts;
  if (!o.before.empty()) {
    before_ts = parse_time(o.before, now_ms);
    if (!before_ts) {
      return ctx.error("--before " + cell_text(o.before) +
                           " is neither an RFC 3339 time (2026-03-01T12:00:00Z) nor a duration such as 90d, 12h, "
                           "30m, 45s or 2w",
                       kExitUsage);
    }
    // A point in the future would take the whole history: a typo must not do that.
    if (*before_ts > now_ms || *before_ts < 0) {
      return ctx.error("--before " + cell_text(o.before) + " is not a time between 1970 and now", kExitUsage);
    }
  }
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto m = std::get<ProfileMode>(mode);
  json params = {{"profile", m.name}, {"room_id", o.room_id}, {"delete_local_events", o.delete_local}};
  // Wording for the cut-off, used in the question and again in the closing message. A duration
  // appears there as the resolved local time, so someone who typed 90d sees the actual date before
  // agreeing.
  std::string point;
  // before_ts is set exactly when --before was used, so one of the two parameters is sent and
  // never both.
  if (before_ts) {
    params["before_ts"] = *before_ts;
    point = "before " + local_time(*before_ts);
  } else {
    params["before_event_id"] = o.before_event;
    point = "before event " + cell_text(o.before_event);
  }
  if (o.dry_run) {
    params["dry_run"] = true;
    return print_dry_run(ctx, ctx.call("purge_room_history", params));
  }
  // Names the fate of local users' events in the question in either case, because the default
  // keeps them and the purge then takes less than the whole history before the point.
  const std::string kept = o.delete_local ? "events of local users too" : "events of local users kept";
  if (auto stop = ctx.confirm("Purge the history of " + cell_text(o.room_id) + " " + point + " on profile " +
                                  quoted_profile(m.name) + " (" + kept + ")?",
                              o.yes, "purge the history of " + cell_text(o.room_id))) {
    return *stop;
  }
  const CallOutcome started = ctx.call("purge_room_history", params);
  if (!started.ok()) return ctx.fail(started);
  const std::string purge_id = text_of(started.value, "purge_id");
  if (o.no_wait) {
    if (ctx.options.json) {
      ctx.print_json(started.value);
    } else {
      ctx.print("Purge of " + cell_text(o.room_id) + " started on profile " + quoted_profile(m.name) +
                ", purge id " + cell_text(purge_id) + ".\n");
    }
    return kExitOk;
  }
  // A purge has a single running state, so the first answer other than "active" ends the wait,
  // whether it is success, failure or something unknown.
  auto last = follow(ctx, "purge_history_status", {{"profile", m.name}, {"purge_id", purge_id}}, {"active"},
                     "Purging " + o.room_id);
  if (const int* status = std::get_if<int>(&last)) return *status;
  const json& end = std::get<json>(last);
  // As with deletion, JSON output comes before the verdict; a script gets the final answer and the
  // failing exit status together.
  if (ctx.options.json) ctx.print_json(end);
  const std::string status = text_of(end, "status");
  if (status != "complete") {
    const std::string reason = text_of(end, "error");
    return ctx.error("the purge of " + cell_text(o.room_id) + " " +
                         (status == "failed" ? "failed" : "ended as '" + cell_text(status) + "'") +
                         (reason.empty() ? "" : ": " + cell_text(reason)),
                     kExitFailed);
  }
  if (!ctx.options.json) {
    ctx.print("Purged the history of " + cell_text(o.room_id) + " " + point + " on profile " +
              quoted_profile(m.name) + ".\n");
  }
  return kExitOk;
}

}  // namespace

void add_room_moderation_commands(CLI::App& app, Context& ctx) {
  // Looks up an existing command instead of creating it. CLI11 throws when the name is unknown, so
  // "rooms" must have been added to app before this function is called.
  CLI::App* rooms = app.get_subcommand("rooms");

  auto show_opts = std::make_shared<RoomOptions>();
  auto* show = rooms->add_subcommand("show", "A room's details, block state and member counts (admin mode)");
  show->add_option("ROOM_ID", show_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  show->footer(example("tavro-roomwell --profile ops rooms show '!abc:example.org'"));
  show->callback([&ctx, show_opts] { ctx.action = [&ctx, show_opts] { return run_show(ctx, *show_opts); }; });

  // A separate instance from show_opts although the type is the same: each subcommand binds its
  // argument to its own storage, held alive by its callback.
  auto members_opts = std::make_shared<RoomOptions>();
  auto* members = rooms->add_subcommand("members", "The user ids of a room's members, sorted (admin mode)");
  members->add_option("ROOM_ID", members_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  members->footer(example("tavro-roomwell --profile ops rooms members '!abc:example.org'"));
  members->callback(
      [&ctx, members_opts] { ctx.action = [&ctx, members_opts] { return run_members(ctx, *members_opts); }; });

  auto delete_opts = std::make_shared<DeleteOptions>();
  auto* del = rooms->add_subcommand(
      "delete", "Shut a room down: remove its local members and purge it (admin mode; asks first, then follows it)");
  del->add_option("ROOM_ID", delete_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  del->add_flag("--no-purge", delete_opts->no_purge, "Keep the room's data in the homeserver's database");
  del->add_flag("--block", delete_opts->block, "Block the room too, so nobody can join it again");
  del->add_option("--message", delete_opts->message, "The first message of the new room (with --new-room-user)")
      ->type_name("TEXT");
  del->add_option("--new-room-user", delete_opts->new_room_user,
                  "Move the local members into a new room made by this local user")
      ->type_name("USER_ID");
  del->add_flag("--force-purge", delete_opts->force_purge, "Purge even while local users remain in the room");
  del->add_flag("--no-wait", delete_opts->no_wait, "Print the delete id and end instead of following the deletion");
  del->add_flag("--dry-run", delete_opts->dry_run, "Show what would be done (members, aliases, block state); change nothing");
  del->add_flag("--yes,-y", delete_opts->yes, "Do not ask; needed without a terminal");
  del->footer(example("tavro-roomwell --profile ops rooms delete '!abc:example.org' --block --yes") +
              "\nExit status 0 once the deletion is complete, 1 when it failed (with its error).\n");
  // The callback runs during parsing and only records the action, so the question and the deletion
  // happen later, when ctx.action is invoked.
  del->callback([&ctx, delete_opts] { ctx.action = [&ctx, delete_opts] { return run_delete(ctx, *delete_opts); }; });

  auto purge_opts = std::make_shared<PurgeOptions>();
  auto* purge = rooms->add_subcommand(
      "purge-history", "Purge a room's events before a time or an event (admin mode; asks first, then follows it)");
  purge->add_option("ROOM_ID", purge_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  // Neither this option nor --before-event is marked required, since exactly one is needed;
  // run_purge enforces that. The text is kept as typed and parsed there too, so a duration counts
  // back from the moment the command runs.
  purge->add_option("--before", purge_opts->before, "RFC 3339 time (2026-03-01T12:00:00Z) or a duration ago (90d, 12h)")
      ->type_name("TIME");
  purge->add_option("--before-event", purge_opts->before_event, "Purge the events before this one")
      ->type_name("EVENT_ID");
  purge->add_flag("--delete-local", purge_opts->delete_local, "Purge the events of local users too (kept by default)");
  purge->add_flag("--no-wait", purge_opts->no_wait, "Print the purge id and end instead of following the purge");
  purge->add_flag("--dry-run", purge_opts->dry_run, "Show what would be purged; change nothing");
  purge->add_flag("--yes,-y", purge_opts->yes, "Do not ask; needed without a terminal");
  purge->footer(example("tavro-roomwell --profile ops rooms purge-history '!abc:example.org' --before 90d") +
                "\nExit status 0 once the purge is complete, 1 when it failed (with its error).\n");
  purge->callback([&ctx, purge_opts] { ctx.action = [&ctx, purge_opts] { return run_purge(ctx, *purge_opts); }; });
}

}  // namespace roomwell::cli
