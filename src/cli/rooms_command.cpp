// rooms list | block | unblock
#include <algorithm>

#include "context.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

std::string text_member(const json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t members_of(const json& room) {
  const auto it = room.find("members");
  return it != room.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}


struct ListOptions {
  std::string filter;
  std::string sort;  // empty: the service's order
};

int run_list(Context& ctx, const ListOptions& o) {
  const CallOutcome listed = ctx.call("list_rooms", ctx.with_profile());
  if (!listed.ok()) return ctx.fail(listed);
  if (listed.value.empty()) {
    ctx.explain_empty_list("rooms",
                           "outside admin mode only the public room directory and the rooms the profile's account "
                           "has joined are listed; admin mode lists every room");
  }
  const std::string needle = lower(o.filter);
  std::vector<json> rooms;
  for (const auto& r : listed.value) {
    if (!r.is_object()) continue;
    if (!needle.empty()) {
      const bool hit = contains_text(r, "room_id", needle) || contains_text(r, "name", needle) ||
                       contains_text(r, "topic", needle);
      if (!hit) continue;
    }
    rooms.push_back(r);
  }
  if (o.sort == "name") {
    // Named rooms first, by name in any case; then the unnamed by id.
    std::stable_sort(rooms.begin(), rooms.end(), [](const json& a, const json& b) {
      const std::string na = lower(text_member(a, "name")), nb = lower(text_member(b, "name"));
      if (na.empty() != nb.empty()) return !na.empty();
      if (na != nb) return na < nb;
      return text_member(a, "room_id") < text_member(b, "room_id");
    });
  } else if (o.sort == "members") {
    std::stable_sort(rooms.begin(), rooms.end(),
                     [](const json& a, const json& b) { return members_of(a) > members_of(b); });
  }
  if (ctx.options.json) {
    ctx.print_json(json(rooms));
    return kExitOk;
  }
  Table table{{"ROOM ID", "NAME", "MEMBERS", "PUBLIC", "TOPIC"}, {}, {"NAME", "TOPIC"}};
  for (const auto& r : rooms) {
    table.rows.push_back({field(r, "room_id"), field(r, "name"), field(r, "members"), field(r, "is_public"), field(r, "topic")});
  }
  ctx.print_table(table);
  return kExitOk;
}

struct TargetOptions {
  std::string room_id;
  bool yes = false;
  bool dry_run = false;
};

int run_toggle(Context& ctx, const TargetOptions& o, bool block) {
  auto mode = ctx.admin_profile();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto m = std::get<ProfileMode>(mode);
  if (block && o.dry_run) {
    return ctx.finish_dry_run(ctx.call("disable_room", {{"dry_run", true}, {"profile", m.name}, {"room_id", o.room_id}}));
  }
  if (block) {
    if (auto stop = ctx.confirm("Block " + o.room_id + " on profile " + quoted_profile(m.name) + "?", o.yes, "block " + o.room_id)) {
      return *stop;
    }
  }
  const CallOutcome done = ctx.call(block ? "disable_room" : "enable_room", {{"profile", m.name}, {"room_id", o.room_id}});
  return ctx.finish(done, std::string(block ? "Blocked " : "Unblocked ") + cell_text(o.room_id) + " on profile " +
                              quoted_profile(m.name) + ".\n");
}

}  // namespace

void add_rooms_commands(CLI::App& app, Context& ctx) {
  auto* rooms = app.add_subcommand("rooms", "List rooms, block and unblock them");
  rooms->require_subcommand(1);
  rooms->footer(example("tavro-roomwell rooms list --sort members"));

  auto list_opts = std::make_shared<ListOptions>();
  auto* list = rooms->add_subcommand("list", "List the homeserver's rooms");
  list->add_option("--filter", list_opts->filter, "Only rooms whose id, name or topic contains TEXT (any case)")
      ->type_name("TEXT");
  list->add_option("--sort", list_opts->sort, "Order by name, or by members (most first)")
      ->type_name("ORDER")
      ->check(CLI::IsMember({"name", "members"}));
  list->footer(example("tavro-roomwell rooms list --filter ops --sort name"));
  list->callback([&ctx, list_opts] { ctx.action = [&ctx, list_opts] { return run_list(ctx, *list_opts); }; });

  auto block_opts = std::make_shared<TargetOptions>();
  auto* block = rooms->add_subcommand("block", "Block a room: nobody can join or use it (admin mode; asks first)");
  block->add_option("ROOM_ID", block_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  block->add_flag("--yes,-y", block_opts->yes, "Do not ask; needed without a terminal");
  block->add_flag("--dry-run", block_opts->dry_run, "Only show the room and its block state now; change nothing");
  block->footer(example("tavro-roomwell rooms block '!abc:example.org'"));
  block->callback([&ctx, block_opts] { ctx.action = [&ctx, block_opts] { return run_toggle(ctx, *block_opts, true); }; });

  auto unblock_opts = std::make_shared<TargetOptions>();
  auto* unblock = rooms->add_subcommand("unblock", "Lift the block of a room (admin mode)");
  unblock->add_option("ROOM_ID", unblock_opts->room_id, "The room id, e.g. '!abc:example.org'")->required();
  unblock->footer(example("tavro-roomwell rooms unblock '!abc:example.org'"));
  unblock->callback(
      [&ctx, unblock_opts] { ctx.action = [&ctx, unblock_opts] { return run_toggle(ctx, *unblock_opts, false); }; });
}

}  // namespace roomwell::cli
