#include "roomwell/cli/app.hpp"

#include <cstdio>
#include <exception>
#include <iostream>

#include <unistd.h>

#include "context.hpp"
#include "roomwell/common/utf8.hpp"
#include "roomwell/profile/paths.hpp"
#include "terminal.hpp"

namespace roomwell::cli {

namespace {

using json = nlohmann::json;

constexpr const char* kProgram = "tavro-roomwell";
constexpr std::string_view kNoToken = "No access token set";

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string coloured(int fd, const char* sgr, const std::string& text) {
  return colour_for(fd) ? std::string("\x1b[") + sgr + "m" + text + "\x1b[0m" : text;
}

// The subcommand path the user typed ("users list"), for the hint after a usage error.
std::string command_path(const CLI::App& app, int argc, char** argv) {
  std::string path = kProgram;
  const CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("-")) continue;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(word)) next = sub;
    }
    if (next == nullptr) continue;
    current = next;
    path += " " + word;
  }
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Context

CallOutcome Context::call(const std::string& method, json params) {
  if (method != "describe_profiles") {
    const auto named = params.is_object() ? params.find("profile") : params.end();
    last_profile_ = named != params.end() && named->is_string() ? named->get<std::string>() : std::string();
  }
  if (!client_ && socket_problem_.empty()) {
    if (!options.socket.empty()) {
      client_ = std::make_unique<RpcClient>(options.socket, std::chrono::seconds(options.timeout_seconds));
    } else {
      auto path = profile::socket_path();
      if (auto* missing = std::get_if<profile::HomeMissing>(&path)) {
        socket_problem_ = "HOME: " + missing->reason + " (set HOME or TAVRO_SOCKET_DIR, or give --socket)";
      } else {
        client_ = std::make_unique<RpcClient>(std::get<std::filesystem::path>(path),
                                              std::chrono::seconds(options.timeout_seconds));
      }
    }
  }
  if (!client_) {
    CallOutcome out;
    out.message = socket_problem_;
    return out;
  }
  return client_->call(method, params);
}

json Context::with_profile(json params) const {
  if (!options.profile.empty() && params.is_object()) params["profile"] = options.profile;
  return params;
}

int Context::fail(const CallOutcome& outcome) {
  if (outcome.kind == CallOutcome::Kind::RpcError && outcome.message == kNoToken) {
    // The service's text alone hides the cause: the login that failed, or the missing credentials.
    const auto cause = missing_token_cause();
    return error(cause ? outcome.message + ": " + *cause : outcome.message, kExitFailed);
  }
  if (outcome.kind == CallOutcome::Kind::RpcError) return error(outcome.message, kExitFailed);
  if (outcome.kind == CallOutcome::Kind::BadInput) return error(outcome.message, kExitUsage);
  if (!client_) return error("cannot reach the service: " + outcome.message, kExitUnreachable);
  return error("cannot reach the service at " + lossy_utf8(client_->socket().native()) + ": " +
                   outcome.message + " (is tavro_roomwell_server running?)",
               kExitUnreachable);
}

// Messages may quote a homeserver's text: filtered as table cells are, so that they stay one line
// and cannot steer the terminal.
int Context::error(const std::string& message, int status) {
  write_all(stderr, coloured(STDERR_FILENO, "1;31", "error:") + " " + cell_text(message) + "\n");
  return status;
}

void Context::note(const std::string& message) {
  write_all(stderr, coloured(STDERR_FILENO, "33", "note:") + " " + cell_text(message) + "\n");
}

void Context::print(const std::string& text) { write_all(stdout, text); }

bool contains_text(const json& object, const char* member, const std::string& needle) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() && lower(it->get<std::string>()).find(needle) != std::string::npos;
}

std::string quoted_profile(const std::string& name) { return "'" + cell_text(name) + "'"; }

std::variant<ProfileMode, int> Context::admin_profile() {
  auto mode = profile_mode();
  if (const int* status = std::get_if<int>(&mode)) return *status;
  const auto& m = std::get<ProfileMode>(mode);
  if (!m.admin) {
    note("profile " + quoted_profile(m.name) + " is not in admin mode; nothing was changed on the homeserver");
    return kExitFailed;
  }
  return m;
}

int Context::finish(const CallOutcome& done, const std::string& done_text) {
  if (!done.ok()) return fail(done);
  if (options.json) {
    print_json(done.value);
  } else {
    print(done_text);
  }
  return kExitOk;
}

namespace {

// A dry run's details for people: one "name: value" line per member, nested records indented,
// lists of plain values on one line (at most 20 shown).
void describe_details(const json& value, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  auto scalar = [](const json& v) {
    if (v.is_string()) return cell_text(v.get<std::string>());
    if (v.is_boolean()) return yes_no(v.get<bool>());
    if (v.is_null()) return std::string("-");
    return v.dump();
  };
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const bool nested = (member.is_object() && !member.empty()) ||
                          (member.is_array() && !member.empty() && member.front().is_structured());
      if (nested) {
        out += indent + cell_text(key) + ":\n";
        describe_details(member, depth + 1, out);
      } else {
        out += indent + cell_text(key) + ": ";
        if (member.is_array()) {
          std::string list;
          std::size_t shown = 0;
          for (const auto& element : member) {
            if (shown == 20) break;
            list += (shown++ == 0 ? "" : ", ") + scalar(element);
          }
          if (member.size() > shown) list += ", ... (" + std::to_string(member.size() - shown) + " more)";
          out += (member.empty() ? std::string("none") : list) + "\n";
        } else if (member.is_object()) {
          out += "-\n";
        } else {
          out += scalar(member) + "\n";
        }
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      out += indent + "-\n";
      describe_details(element, depth + 1, out);
    }
  }
}

}  // namespace

int Context::finish_dry_run(const CallOutcome& done) {
  if (!done.ok()) return fail(done);
  if (options.json) {
    print_json(done.value);
    return kExitOk;
  }
  std::string text = "Dry run, nothing was changed. ";
  const auto would = done.value.find("would");
  text += would != done.value.end() && would->is_string() ? cell_text(would->get<std::string>()) : std::string("-");
  text += ".\n";
  if (const auto details = done.value.find("details"); details != done.value.end() && !details->empty()) {
    describe_details(*details, 1, text);
  }
  print(text);
  return kExitOk;
}

void Context::print_json(const json& value) {
  // Strings from a homeserver need not be valid UTF-8; replace rather than fail.
  print(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void Context::print_table(const Table& table) {
  Table safe{table.headers, {}, table.free_text};
  for (const auto& row : table.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(cell_text(cell));
    safe.rows.push_back(std::move(cells));
  }
  print(render_table(safe, output_width(), colour_for(STDOUT_FILENO)));
}

std::variant<ProfileMode, int> Context::profile_mode() {
  const CallOutcome described = call("describe_profiles");
  std::vector<ProfileMode> known;
  if (described.ok() && described.value.is_array()) {
    for (const auto& p : described.value) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
      const auto api = p.find("admin_api");
      known.push_back({p["name"].get<std::string>(), api != p.end() && api->is_string() && api->get<std::string>() == "synapse"});
    }
  } else if (described.kind == CallOutcome::Kind::RpcError && described.code == kMethodNotFound) {
    // A service without admin mode: every profile acts as an ordinary client.
    const CallOutcome listed = call("list_profiles");
    if (!listed.ok()) return fail(listed);
    if (listed.value.is_array()) {
      for (const auto& name : listed.value) {
        if (name.is_string()) known.push_back({name.get<std::string>(), false});
      }
    }
  } else if (!described.ok()) {
    return fail(described);
  }
  if (options.profile.empty()) {
    if (known.empty()) return error("the service has no profile", kExitFailed);
    return known.front();
  }
  for (const auto& p : known) {
    if (p.name == options.profile) return p;
  }
  return error("Profile not found: " + options.profile, kExitFailed);
}

std::optional<int> Context::confirm(const std::string& question, bool yes, const std::string& what) {
  if (yes) return std::nullopt;
  if (!is_terminal(STDIN_FILENO)) {
    return error("refusing to " + what + " without confirmation: standard input is not a terminal (give --yes)",
                 kExitUsage);
  }
  if (cli::confirm(question)) return std::nullopt;
  write_all(stderr, "Cancelled; nothing was changed.\n");
  return kExitFailed;
}

std::variant<std::string, int> Context::new_password(bool from_stdin, const std::string& prompt) {
  constexpr std::size_t kLimit = 1024;
  if (from_stdin) {
    bool too_long = false;
    const auto line = read_stdin_line(kLimit, &too_long);
    if (!line) return error("no password on standard input", kExitUsage);
    if (too_long) return error("the password is longer than 1024 bytes", kExitUsage);
    if (line->empty()) return error("the password on standard input is empty", kExitUsage);
    return *line;
  }
  if (!is_terminal(STDIN_FILENO)) {
    return error("no terminal to ask for the password: give it on standard input with --password-stdin", kExitUsage);
  }
  const auto first = prompt_secret(prompt);
  if (!first || first->empty()) return error("no password given; nothing was changed", kExitFailed);
  const auto second = prompt_secret("Repeat the password: ");
  if (!second || *second != *first) return error("the passwords do not match; nothing was changed", kExitFailed);
  return *first;
}

std::string example(const std::string& command_line) {
  return "Example:\n  " + command_line +
         "\n\nGlobal options, before or after the command: --profile NAME, --json, --socket PATH, --timeout "
         "SECONDS (see tavro-roomwell --help).\n";
}

std::string field(const json& object, const char* name) {
  if (!object.is_object()) return "-";
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return yes_no(it->get<bool>());
  return it->dump();
}

// ---------------------------------------------------------------------------------------------
// The command line

namespace {

int run_app(int argc, char** argv) {
  Context ctx;
  CLI::App app("Administer Matrix homeservers through the tavro_roomwell_server service.", kProgram);
  app.footer("Example:\n  tavro-roomwell --profile example users list --admins\n\nExit status: 0 success, 1 the "
             "service answered with an error or the action was refused, 2 a usage error, 3 the service cannot be "
             "reached.\n");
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
  app.add_option("--timeout", ctx.options.timeout_seconds, "Give up on the service after this many seconds (default 120)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));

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
    const bool mistyped = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !extras.empty();
    ctx.error(mistyped ? CLI::ExtrasError(extras).what() : e.what(), kExitUsage);
    write_all(stderr, "Run '" + path + " --help' for more information.\n");
    return kExitUsage;
  }
  if (!ctx.action) return ctx.error("nothing to do", kExitUsage);
  return ctx.action();
}

}  // namespace

int run(int argc, char** argv) {
  try {
    return run_app(argc, argv);
  } catch (const std::exception& e) {
    write_all(stderr, std::string("error: unexpected failure: ") + e.what() + "\n");
  } catch (...) {
    write_all(stderr, "error: unexpected failure\n");
  }
  return kExitFailed;
}

}  // namespace roomwell::cli
