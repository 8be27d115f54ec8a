// rooms list | block | unblock
#include <algorithm>

#include <unistd.h>

#include "context.hpp"
#include "listing.hpp"
#include "terminal.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

// A missing, null or non-string member gives an empty string, so callers treat a room without a
// name and one with a null name alike.
std::string text_member(const json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count that is missing or not an integer is taken as 0, which puts such rooms last when sorting
// by members.
std::int64_t members_of(const json& room) {
  const auto it = room.find("members");
  return it != room.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}


// The third list names the free-text columns by header, so its entries must match header texts
// exactly. The empty middle list is the rows.
const Table kRoomColumns{{"ROOM ID", "NAME", "MEMBERS", "PUBLIC", "TOPIC"}, {}, {"NAME", "TOPIC"}};
// In admin mode every room says whether it is blocked ("-" when that could not be read).
const Table kAdminRoomColumns{{"ROOM ID", "NAME", "MEMBERS", "PUBLIC", "BLOCKED", "TOPIC"}, {}, {"NAME", "TOPIC"}};

// The cells must stay in the order of kRoomColumns, because rows are matched to headers by
// position alone.
std::vector<std::string> room_row(const json& r) {
  return {field(r, "room_id"), field(r, "name"), field(r, "members"), field(r, "is_public"), field(r, "topic")};
}

// Follows kAdminRoomColumns: the blocked cell comes before the topic.
std::vector<std::string> admin_room_row(const json& r) {
  return {field(r, "room_id"), field(r, "name"), field(r, "members"), field(r, "is_public"), field(r, "blocked"),
          field(r, "topic")};
}

// Filled while the command line is parsed and read later, when the stored action runs. `filter`
// and `sort` are applied here; `order` and `reverse` are for the homeserver; `search` is applied
// by either side, depending on admin mode.
struct ListOptions {
  std::string filter;
  std::string sort;  // empty: the service's order
  std::string search;
  std::size_t limit = 0;  // 0: every row
  std::string order;
  bool reverse = false;
};

// Any value other than "name" or "members" leaves the rows as received.
void sort_rooms(std::vector<json>& rooms, const std::string& sort) {
  if (sort == "name") {
    // Named rooms first, by name in any case; then the unnamed by id.
    std::stable_sort(rooms.begin(), rooms.end(), [](const json& a, const json& b) {
      const std::string na = lower(text_member(a, "name")), nb = lower(text_member(b, "name"));
      // Reached with one name empty and the other not: "ops" against "" returns true, so the named
      // room goes first.
      if (na.empty() != nb.empty()) return !na.empty();
      if (na != nb) return na < nb;
      // Equal names, or two unnamed rooms, fall back to the id, so the order does not depend on
      // how the rows arrived.
      return text_member(a, "room_id") < text_member(b, "room_id");
    });
  } else if (sort == "members") {
    // Rooms with equal counts keep the order they were received in, because the sort is stable.
    std::stable_sort(rooms.begin(), rooms.end(),
                     [](const json& a, const json& b) { return members_of(a) > members_of(b); });
  }
}

// Rows are printed as they are read unless --sort is given; then they are gathered, sorted, cut to
// the limit and printed at the end.
int run_list(Context& ctx, const ListOptions& o) {
  const auto mode = ctx.profile_mode();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto& m = std::get<ProfileMode>(mode);
  if (auto refused = order_needs_admin(ctx, m, o.order, o.reverse)) return *refused;
  const std::string needle = lower(o.filter);
  // In admin mode the homeserver does the search, so the needle stays empty and `keep` skips it.
  // It also matches aliases, which a second check here would wrongly drop.
  const std::string client_search = m.admin ? std::string() : lower(o.search);
  auto keep = [&](const json& r) {
    for (const std::string* text : {&needle, &client_search}) {
      if (text->empty()) continue;
      // One field must contain the text, but both texts must be found: --filter ops with a local
      // search for "dev" keeps a room named "dev" whose topic mentions ops.
      const bool hit = contains_text(r, "room_id", *text) || contains_text(r, "name", *text) ||
                       contains_text(r, "topic", *text);
      if (!hit) return false;
    }
    return true;
  };
  // Columns and row function are chosen by the same condition; mixing them would shift cells under
  // the wrong headers.
  ListPrinter printer(ctx, m.admin ? kAdminRoomColumns : kRoomColumns, m.admin ? RowOf(admin_room_row) : RowOf(room_row));
  // --sort orders what was read, so the rows can only be printed once all are in.
  const bool gather = !o.sort.empty();
  std::vector<json> gathered;
  std::size_t shown = 0;
  std::size_t received = 0;
  // Takes one batch of entries and returns whether reading should go on.
  auto take = [&](const std::vector<json>& entries) {
    // Counted before filtering, so a list emptied by --filter is not explained below as an empty
    // homeserver.
    received += entries.size();
    std::vector<json> rows;
    for (const auto& r : entries) {
      // With --limit 3 and two rows shown from earlier batches, this batch adds one more match and
      // stops. While gathering, the limit must wait until after the sort.
      if (!gather && o.limit > 0 && shown >= o.limit) break;
      if (!r.is_object() || !keep(r)) continue;
      (gather ? gathered : rows).push_back(r);
      ++shown;
    }
    printer.print(rows);
    return gather || o.limit == 0 || shown < o.limit;
  };
  // The last field is true with --filter or --sort: finding `limit` rows may then take reading
  // more than `limit` entries.
  const ListQuery query{"page_rooms", "rooms", "list_rooms", o.search, o.order, o.reverse, o.limit,
                        !needle.empty() || gather};
  const int status = read_list(ctx, m, query, take);
  // After a failed read nothing gathered is printed, since sorting part of the rooms would give a
  // misleading order.
  if (gather && status == kExitOk) {
    sort_rooms(gathered, o.sort);
    // Cut only after sorting, so --sort members --limit 5 gives the five largest rooms rather than
    // the first five received.
    if (o.limit > 0 && gathered.size() > o.limit) gathered.resize(o.limit);
    printer.print(gathered);
  }
  if (status == kExitOk && received == 0) {
    ctx.explain_empty_list("rooms",
                           "outside admin mode only the public room directory and the rooms the profile's account "
                           "has joined are listed; admin mode lists every room");
  }
  // After a failure the output is finished only if some of it was already begun.
  if (status == kExitOk || printer.started()) printer.finish();
  return status;
}

// `unblock` offers neither flag, so both stay false there.
struct TargetOptions {
  std::string room_id;
  bool yes = false;
  bool dry_run = false;
};

// What the homeserver says about the room before it is blocked or unblocked.
enum class RoomState { Blocked, NotBlocked, Unknown, NotKnown };

// Reads the block state first, so that run_toggle can skip a change that is not needed. A failed
// read does not stop the command.
RoomState room_state(Context& ctx, const ProfileMode& m, const std::string& room_id) {
  const CallOutcome got = ctx.call("get_room", {{"profile", m.name}, {"room_id", room_id}});
  if (!got.ok()) {
    // The homeserver's word for a room it has never seen; a room can be blocked ahead of time.
    return got.kind == CallOutcome::Kind::RpcError && got.message == "Matrix API error: Room not found"
               ? RoomState::NotKnown
               : RoomState::Unknown;
  }
  const auto blocked = got.value.is_object() ? got.value.find("blocked") : got.value.end();
  // An answer without a boolean `blocked` counts as Unknown, so the change is still sent.
  if (blocked == got.value.end() || !blocked->is_boolean()) return RoomState::Unknown;
  return blocked->get<bool>() ? RoomState::Blocked : RoomState::NotBlocked;
}

// Shared by both commands: dry run, terminal check, state read, question, then the change. Only
// blocking has a dry run and asks.
int run_toggle(Context& ctx, const TargetOptions& o, bool block) {
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto m = std::get<ProfileMode>(mode);
  if (block && o.dry_run) {
    return ctx.finish_dry_run(ctx.call("disable_room", {{"dry_run", true}, {"profile", m.name}, {"room_id", o.room_id}}));
  }
  const std::string where = " on profile " + quoted_profile(m.name);
  // Refused before anything is read: without a terminal nobody can answer the question.
  if (block && !o.yes && !is_terminal(STDIN_FILENO)) return *ctx.confirm("", false, "block " + o.room_id);
  const RoomState state = room_state(ctx, m, o.room_id);
  // Only a state known to be the wanted one ends here with success; Unknown and NotKnown go on to
  // the call.
  if (state == (block ? RoomState::Blocked : RoomState::NotBlocked)) {
    ctx.note(cell_text(o.room_id) + (block ? " was already blocked" : " is not blocked") + where +
             "; nothing was changed");
    if (ctx.options.json) ctx.print_json(true);
    return kExitOk;
  }
  if (block) {
    // A value from confirm is the exit status to stop with; an empty one means go on.
    if (auto stop = ctx.confirm("Block " + o.room_id + where + "?", o.yes, "block " + o.room_id)) {
      return *stop;
    }
  }
  const CallOutcome done = ctx.call(block ? "disable_room" : "enable_room", {{"profile", m.name}, {"room_id", o.room_id}});
  std::string text = std::string(block ? "Blocked " : "Unblocked ") + cell_text(o.room_id) + where;
  if (state == RoomState::NotKnown) {
    text += block ? " ahead of time: the homeserver does not know the room yet, and nobody can join it"
                  : "; the homeserver does not know the room";
  }
  return ctx.finish(done, text + ".\n");
}

}  // namespace

// Parsing only stores the chosen command in ctx.action; the work is done when that is run. The
// lambdas hold the options by shared pointer, since they outlive this function, and ctx by
// reference, so ctx must live until then.
void add_rooms_commands(CLI::App& app, Context& ctx) {
  auto* rooms = app.add_subcommand("rooms", "List rooms, show, block, delete them and purge their history");
  rooms->require_subcommand(1);
  rooms->footer(example("tavro-roomwell rooms list --sort members"));

  auto list_opts = std::make_shared<ListOptions>();
  auto* list = rooms->add_subcommand("list", "List the homeserver's rooms");
  list->add_option("--filter", list_opts->filter, "Only rooms whose id, name or topic contains TEXT (any case)")
      ->type_name("TEXT");
  list->add_option("--sort", list_opts->sort, "Order by name, or by members (most first)")
      ->type_name("ORDER")
      ->check(CLI::IsMember({"name", "members"}));
  list->add_option("--search", list_opts->search,
                   "Only rooms whose name, alias or id contains TEXT, searched by the homeserver (admin mode; "
                   "otherwise as --filter)")
      ->type_name("TEXT");
  // Zero is rejected here, so a limit of 0 can only mean that the option was not given.
  list->add_option("--limit", list_opts->limit, "Stop after N rows")->type_name("N")->check(CLI::PositiveNumber);
  auto* order = list->add_option("--order", list_opts->order, "Ordered by the homeserver by FIELD (admin mode)")
                    ->type_name("FIELD")
                    ->check(CLI::IsMember({"name", "canonical_alias", "joined_members", "joined_local_members",
                                           "version", "creator", "encryption", "federatable", "public", "join_rules",
                                           "guest_access", "history_visibility", "state_events"}));
  list->add_flag("--reverse", list_opts->reverse, "Reverse the homeserver's order (admin mode)");
  // The two would compete: a local sort would undo the order asked of the homeserver.
  order->excludes(list->get_option("--sort"));
  list->footer(example("tavro-roomwell rooms list --filter ops --sort name"));
  list->callback([&ctx, list_opts] { ctx.action = [&ctx, list_opts] { return run_list(ctx, *list_opts); }; });

  auto block_opts = std::make_shared<TargetOptions>();
  auto* block = rooms->add_subcommand("block", "Block a room: nobody can join or use it (admin mode; asks first)");
  block->add_option("ROOM_ID", block_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  block->add_flag("--yes,-y", block_opts->yes, "Do not ask; needed without a terminal");
  block->add_flag("--dry-run", block_opts->dry_run, "Only show the room and its block state now; change nothing");
  block->footer(example("tavro-roomwell rooms block '!abc:example.org'"));
  block->callback([&ctx, block_opts] { ctx.action = [&ctx, block_opts] { return run_toggle(ctx, *block_opts, true); }; });

  // Has its own options object, so nothing parsed for `block` can reach it.
  auto unblock_opts = std::make_shared<TargetOptions>();
  auto* unblock = rooms->add_subcommand("unblock", "Lift the block of a room (admin mode)");
  unblock->add_option("ROOM_ID", unblock_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  unblock->footer(example("tavro-roomwell rooms unblock '!abc:example.org'"));
  unblock->callback(
      [&ctx, unblock_opts] { ctx.action = [&ctx, unblock_opts] { return run_toggle(ctx, *unblock_opts, false); }; });
}

}  // namespace roomwell::cli
