// The tavro-roomwell command line: the options, the subcommands registered by their groups,
// parsing and the exit status.
#include "roomwell/cli/app.hpp"

#include <cstdio>
#include <exception>
#include <iostream>

#include <unistd.h>

#include "context.hpp"

namespace roomwell::cli {

namespace {

constexpr const char* kProgram = "tavro-roomwell";

// The subcommand path the user typed ("users list"), for the hint after a usage error.
std::string command_path(const CLI::App& app, int argc, char** argv) {
  // Walks argv beside the tree of registered subcommands. Options are skipped, and so is any word
  // that names no subcommand of the current level, which covers most option values: "--profile
  // example users list --bogus" gives "tavro-roomwell users list".
  std::string path = kProgram;
  const CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("-")) continue;
    const CLI::App* next = nullptr;
    // The filter that accepts everything matters: without one, CLI11 returns just the subcommands
    // it has already parsed, and here parsing has failed.
    for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(word)) next = sub;
    }
    if (next == nullptr) continue;
    current = next;
    path += " " + word;
  }
  return path;
}

int run_app(int argc, char** argv) {
  // Declared before the app because the registered callbacks and the action they store hold
  // references to it.
  Context ctx;
  CLI::App app("Administer Matrix homeservers through the tavro_roomwell_server service.", kProgram);
  app.footer("Example:\n  tavro-roomwell --profile example users list --admins\n\nExit status: 0 success, 1 the "
             "service answered with an error or the action was refused, 2 a usage error, 3 the service cannot be "
             "reached, 4 the call was sent and not answered within --timeout (it may still complete).\n\n"
             "Environment: HOME, TAVRO_SOCKET_DIR (where the socket is), NO_COLOR, TERM (dumb: no colour), COLUMNS, TZ.\n"
             "Manual: man tavro-roomwell\n");
  app.set_version_flag("--version", std::string(kProgram) + " " + ROOMWELL_VERSION);
  app.require_subcommand(1);
  // The global options may also follow the subcommand.
  app.fallthrough();
  app.add_option("--socket", ctx.options.socket,
                 "The service's socket (default: $TAVRO_SOCKET_DIR/tavro_roomwell/rpc.sock, else "
                 "~/tavro/var/sockets/tavro_roomwell/rpc.sock)")
      ->type_name("PATH");
  app.add_option("--profile", ctx.options.profile, "The profile to work on (default: the first by name)")
      ->type_name("NAME");
  app.add_flag("--json", ctx.options.json, "Print the result as one JSON document");
  app.add_option("--timeout", ctx.options.timeout_seconds, "Give up waiting for the service after this many seconds (default 600)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));

  // Order matters for the groups that extend another: the account commands need users registered
  // first, and the room moderation commands need rooms.
  add_status_command(app, ctx);
  add_profiles_command(app, ctx);
  add_users_commands(app, ctx);
  add_account_commands(app, ctx);
  add_tokens_commands(app, ctx);
  add_media_commands(app, ctx);
  add_rooms_commands(app, ctx);
  add_room_moderation_commands(app, ctx);
  add_reports_commands(app, ctx);
  add_notice_command(app, ctx);
  add_messages_commands(app, ctx);
  add_config_commands(app, ctx);
  add_call_command(app, ctx);
  add_audit_command(app, ctx);

  // Parsing runs the chosen subcommand's callback, which stores ctx.action and does no work
  // itself. Help and version requests are exceptions derived from CLI::ParseError, so their
  // handlers must stay ahead of the general one or they would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string path = command_path(app, argc, argv);
    // "A subcommand is required" hides a mistyped one: name the word that was not understood.
    const auto extras = app.remaining(true);
    // Just a RequiredError with leftover words is reworded; any other parse error keeps its own
    // text. The ExtrasError is built for its message and is not thrown.
    const bool mistyped = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !extras.empty();
    ctx.error(mistyped ? CLI::ExtrasError(extras).what() : e.what(), kExitUsage);
    write_to(stderr, "Run '" + path + " --help' for more information.\n");
    return kExitUsage;
  }
  // Reached when parsing succeeded but no callback set an action; calling an empty std::function
  // would throw.
  if (!ctx.action) return ctx.error("nothing to do", kExitUsage);
  return ctx.action();
}

}  // namespace

// The last barrier for exceptions from registration, parsing callbacks and actions. The Context is
// gone by the time a handler runs, so the message goes straight to standard error, and both
// handlers fall through to exit status 1.
int run(int argc, char** argv) {
  try {
    return run_app(argc, argv);
  } catch (const std::exception& e) {
    write_to(stderr, std::string("error: unexpected failure: ") + e.what() + "\n");
  } catch (...) {
    write_to(stderr, "error: unexpected failure\n");
  }
  return kExitFailed;
}

}  // namespace roomwell::cli
