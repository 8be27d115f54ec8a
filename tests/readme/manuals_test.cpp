// The manuals held against the programs, so that they cannot drift apart: every method of the
// published document is in the daemon's manual and the API reference; every command and option
// of tavro-roomwell --help (at every level) is in its manual and the other way round; every
// environment variable the programs read is in their manuals and their --help;
// docs/architecture.md names every folder of src/; the bash completion offers what --help lists.
// Each failure says what is missing where.
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon.hpp"
#include "process.hpp"

namespace roomwell::readme {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kRoot = ROOMWELL_SOURCE_DIR;
const std::string kCliManual = "docs/man/tavro-roomwell.1.md";
const std::string kDaemonManual = "docs/man/tavro_roomwell_server.1.md";
const std::string kConsoleManual = "docs/man/tavro-roomwell-console.1.md";

std::string read_doc(const std::string& relative) {
  const std::string text = blackbox::read_file(kRoot / relative);
  EXPECT_FALSE(text.empty()) << relative << " cannot be read";
  return text;
}

// The manual's text as a reader sees the words: "\-" (a Markdown escape) is "-".
std::string plain(std::string text) {
  for (auto at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
  return text;
}

// The lines of the section "# NAME" up to the next "# " heading.
std::vector<std::string> section(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("# ")) {
      inside = line == "# " + name;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

std::set<std::string> options_in(const std::string& text) {
  static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*))");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) out.insert((*it)[2]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// What tavro-roomwell --help says, at every level

struct HelpCommand {
  std::set<std::string> options;  // without -h/--help
  bool runnable = false;          // an action of its own (a leaf, or "[SUBCOMMAND]" optional)
};

// What `binary ARGS... --help` prints, standard output then standard error.
std::string program_help(const std::string& binary, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--help");
  const blackbox::ProcessRun run = blackbox::run_process(argv, {}, "", std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << binary << " --help: " << run.err;
  return run.out + run.err;
}

std::vector<std::string> split_words(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string run_help(const std::string& path) { return program_help(ROOMWELL_CLI_BINARY, split_words(path)); }

void walk_help(const std::string& path, std::map<std::string, HelpCommand>& commands) {
  const std::string help = run_help(path);
  ASSERT_NE(help.find("Usage: "), std::string::npos) << "tavro-roomwell " << path << " --help printed no usage:\n" << help;
  HelpCommand entry;
  std::vector<std::string> subcommands;
  std::istringstream in(help);
  std::string line;
  std::string part;
  while (std::getline(in, line)) {
    if (line.starts_with("Usage: ")) {
      entry.runnable = line.find(" SUBCOMMAND") == std::string::npos || line.find("[SUBCOMMAND]") != std::string::npos;
    }
    if (line == "Options:" || line == "Subcommands:" || line == "Positionals:") {
      part = line;
      continue;
    }
    if (line.empty() || !line.starts_with("  ")) {
      part.clear();
      continue;
    }
    if (line.starts_with("   ")) continue;  // a wrapped description
    const std::string first = line.substr(2, line.find(' ', 2) - 2);
    if (part == "Options:") {
      for (const auto& o : options_in(first)) {
        if (o != "--help") entry.options.insert(o);
      }
    } else if (part == "Subcommands:") {
      subcommands.push_back(first);
    }
  }
  if (subcommands.empty()) entry.runnable = true;
  commands[path] = entry;
  for (const auto& sub : subcommands) walk_help(path.empty() ? sub : path + " " + sub, commands);
}

std::map<std::string, HelpCommand> help_commands() {
  std::map<std::string, HelpCommand> commands;
  walk_help("", commands);
  return commands;
}

// The manual's COMMANDS entries: a line that starts with bold words gives the command path (the
// bold words before the first option, argument or bracket); the entry is that line and its
// definition lines.
std::map<std::string, std::string> manual_entries(const std::string& manual) {
  std::map<std::string, std::string> entries;
  std::string current;
  for (const auto& line : section(manual, "COMMANDS")) {
    if (line.starts_with("**")) {
      std::string path;
      std::size_t at = 0;
      while (line.compare(at, 2, "**") == 0) {
        const auto close = line.find("**", at + 2);
        if (close == std::string::npos) break;
        const std::string words = line.substr(at + 2, close - at - 2);
        if (words.starts_with("-")) break;
        path += (path.empty() ? "" : " ") + words;
        at = close + 2;
        while (at < line.size() && line[at] == ' ') ++at;
      }
      current = path;
      entries[current] += line + "\n";
    } else if (!current.empty()) {
      entries[current] += line + "\n";
    }
  }
  return entries;
}

TEST(Manuals, CliManualMatchesItsHelp) {
  const auto commands = help_commands();
  ASSERT_TRUE(commands.contains("")) << "tavro-roomwell --help gave nothing";
  const std::string manual = plain(read_doc(kCliManual));
  const auto entries = manual_entries(manual);

  std::set<std::string> globals = commands.at("").options;
  std::string global_section;
  for (const auto& line : section(manual, "GLOBAL OPTIONS")) global_section += line + "\n";
  for (const auto& o : globals) {
    EXPECT_TRUE(options_in(global_section).contains(o))
        << kCliManual << ": GLOBAL OPTIONS does not describe " << o << " (listed by tavro-roomwell --help)";
  }
  for (const auto& o : options_in(global_section)) {
    EXPECT_TRUE(o == "--help" || globals.contains(o))
        << kCliManual << ": GLOBAL OPTIONS describes " << o << ", which tavro-roomwell --help does not list";
  }

  std::set<std::string> every_option = globals;
  for (const auto& [path, command] : commands) {
    every_option.insert(command.options.begin(), command.options.end());
    if (path.empty() || !command.runnable) continue;
    const auto entry = entries.find(path);
    if (entry == entries.end()) {
      ADD_FAILURE() << kCliManual << ": COMMANDS has no entry for '" << path << "' (listed by tavro-roomwell "
                    << path.substr(0, path.rfind(' ') == std::string::npos ? 0 : path.rfind(' ')) << " --help)";
      continue;
    }
    const auto named = options_in(entry->second);
    for (const auto& o : command.options) {
      EXPECT_TRUE(named.contains(o)) << kCliManual << ": the entry for '" << path << "' does not name " << o
                                     << " (listed by tavro-roomwell " << path << " --help)";
    }
    for (const auto& o : named) {
      EXPECT_TRUE(command.options.contains(o) || globals.contains(o))
          << kCliManual << ": the entry for '" << path << "' names " << o << ", which tavro-roomwell " << path
          << " --help does not list";
    }
  }
  for (const auto& [path, text] : entries) {
    EXPECT_TRUE(commands.contains(path) && commands.at(path).runnable)
        << kCliManual << ": COMMANDS has an entry for '" << path << "', which tavro-roomwell --help does not list";
  }
  for (const auto& o : options_in(manual)) {
    EXPECT_TRUE(o == "--help" || every_option.contains(o))
        << kCliManual << " names " << o << ", which no level of tavro-roomwell --help lists";
  }
}

// ---------------------------------------------------------------------------------------------
// The methods of the published document

TEST(Manuals, EveryMethodIsInTheDaemonManualAndTheApiReference) {
  const json document = json::parse(read_doc("src/server/openrpc.json"));
  const std::string manual = plain(read_doc(kDaemonManual));
  const std::string api = read_doc("docs/api.md");
  std::string methods_section;
  for (const auto& line : section(manual, "METHODS")) methods_section += line + "\n";
  std::set<std::string> published;
  for (const auto& method : document.at("methods")) {
    const std::string name = method.at("name").get<std::string>();
    published.insert(name);
    if (methods_section.find("**" + name + "**") == std::string::npos) ADD_FAILURE()
        << kDaemonManual << ": METHODS does not describe " << name << " (in src/server/openrpc.json)";
    if (api.find("| `" + name + "` |") == std::string::npos) ADD_FAILURE()
        << "docs/api.md: the method table has no row for " << name << " (in src/server/openrpc.json)";
  }
  // The entries: each line of METHODS that starts with bold names (as "**a**, **b**") names methods.
  static const std::regex bold(R"(\*\*([a-z_]+)\*\*)");
  for (const auto& line : section(manual, "METHODS")) {
    if (!line.starts_with("**")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), bold), end; it != end; ++it) {
      const std::string name = (*it)[1];
      EXPECT_TRUE(published.contains(name))
          << kDaemonManual << ": METHODS has an entry for " << name << ", which src/server/openrpc.json does not publish";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Environment variables

// The names a source file reads: getenv("NAME") and the *Variable constants handed to it.
std::set<std::string> variables_read(const fs::path& folder) {
  static const std::regex read(R"((?:getenv\(\s*|Variable\s*=\s*)\"([A-Za-z_][A-Za-z0-9_]*)\")");
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string text = blackbox::read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

// What `--help` prints for the program a manual describes.
const std::string& help_of_manual(const std::string& manual) {
  static std::map<std::string, std::string> helps;
  auto [it, added] = helps.try_emplace(manual);
  if (added) {
    it->second = program_help(manual == kDaemonManual ? ROOMWELL_SERVER_BINARY
                              : manual == kCliManual  ? ROOMWELL_CLI_BINARY
                                                      : ROOMWELL_CONSOLE_BINARY);
  }
  return it->second;
}

TEST(Manuals, EveryEnvironmentVariableIsDocumented) {
  // Which manual covers the code of each folder: the daemon's libraries, the two front ends, and
  // the paths that all three programs resolve.
  const std::map<std::string, std::vector<std::string>> manuals_of = {
      {"common", {kDaemonManual}},     {"http", {kDaemonManual}},
      {"logging", {kDaemonManual, kConsoleManual}},
      {"logwriter", {kDaemonManual}},  {"matrix", {kDaemonManual}},
      {"rpc", {kDaemonManual}},        {"server", {kDaemonManual}},
      {"profile", {kDaemonManual, kCliManual, kConsoleManual}},
      {"cli", {kCliManual}},           {"console", {kConsoleManual}},
      {"asio", {kDaemonManual}},       {"audit", {kDaemonManual}},
      {"socket_client", {kCliManual, kConsoleManual}},
  };
  for (const auto& entry : fs::directory_iterator(kRoot / "src")) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    const auto manuals = manuals_of.find(folder);
    if (manuals == manuals_of.end()) {
      ADD_FAILURE() << "tests/readme/manuals_test.cpp: say which manuals cover the variables read in src/" << folder;
      continue;
    }
    for (const auto& variable : variables_read(entry.path())) {
      for (const auto& manual : manuals->second) {
        if (plain(read_doc(manual)).find("**" + variable + "**") == std::string::npos) ADD_FAILURE()
            << manual << ": ENVIRONMENT does not describe " << variable << " (read in src/" << folder << ")";
        // The program's --help lists its environment too.
        const std::string& help = help_of_manual(manual);
        if (help.find(" " + variable) == std::string::npos) ADD_FAILURE()
            << "the --help of the program of " << manual << " does not list " << variable << " (read in src/"
            << folder << ")";
      }
    }
  }
  // libcurl reads these itself for the homeserver requests.
  for (const char* variable : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (read_doc(kDaemonManual).find(std::string("**") + variable + "**") == std::string::npos) ADD_FAILURE()
        << kDaemonManual << ": ENVIRONMENT does not describe " << variable << " (read by libcurl)";
  }
}

TEST(Manuals, ArchitectureNamesEverySourceFolder) {
  const std::string architecture = read_doc("docs/architecture.md");
  for (const auto& entry : fs::directory_iterator(kRoot / "src")) {
    if (!entry.is_directory()) continue;
    const std::string folder = "src/" + entry.path().filename().string();
    if (architecture.find("`" + folder + "`") == std::string::npos) ADD_FAILURE()
        << "docs/architecture.md: the folder table does not name `" << folder << "`";
  }
}

// ---------------------------------------------------------------------------------------------
// The bash completion offers what --help lists at every level, and every published method

// Completes each of `cases` (the words after the program; the last one is the word being typed)
// in one bash that sources the completion file. _init_completion and _filedir come from the
// bash-completion package on a real system; stand-ins fill the same variables here.
std::map<std::string, std::set<std::string>> complete(const std::vector<std::vector<std::string>>& cases,
                                                      const fs::path& home) {
  std::string script =
      "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]};"
      " prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
      "_filedir() { COMPREPLY=('<files>'); }\n"
      "source '" + (kRoot / "contrib/bash-completion/tavro-roomwell").string() + "'\n"
      "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tavro_roomwell;"
      " printf '%s\\n' \"== $*\" \"${COMPREPLY[@]}\"; }\n";
  std::vector<std::string> keys;
  for (const auto& words : cases) {
    script += "t '" ROOMWELL_CLI_BINARY "'";
    std::string key;
    for (const auto& w : words) {
      script += " '" + w + "'";
      key += (key.empty() ? "" : " ") + w;
    }
    script += "\n";
    keys.push_back(key);
  }
  const blackbox::ProcessRun run = blackbox::run_process(
      {"/bin/bash", "--norc", "-c", script}, {"HOME=" + home.string(), "PATH=/usr/bin:/bin"}, "",
      std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(run.out);
  std::string line;
  std::size_t at = 0;
  std::set<std::string>* current = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("== ")) {
      current = at < keys.size() ? &out[keys[at++]] : nullptr;
    } else if (current != nullptr && !line.empty()) {
      current->insert(line);
    }
  }
  EXPECT_EQ(at, keys.size()) << "not every case was completed:\n" << run.out;
  return out;
}


TEST(Manuals, BashCompletionOffersWhatHelpLists) {
  const auto commands = help_commands();
  ASSERT_FALSE(commands.empty());
  // Globals after a command: the options --help names "before or after the command".
  const std::set<std::string> globals = {"--json", "--profile", "--socket", "--timeout"};
  std::vector<std::vector<std::string>> cases;
  for (const auto& [path, entry] : commands) {
    std::vector<std::string> words = split_words(path);
    words.push_back("");
    cases.push_back(words);
    words.back() = "--";
    cases.push_back(words);
  }
  const std::vector<std::vector<std::string>> special = {
      {"call", ""},                                  // the methods
      {"call", "health", ""},                        // params: nothing to offer
      {"--profile", "users", ""},                    // "users" is the profile's name here
      {"--timeout", "5", "users", "--json", "list", "--order", ""},  // choices of a value
      {"users", "deactivate", "@a:hs", ""},          // after an argument no command
      {"--profile", ""},                             // no service to ask: nothing, at once
      {"--socket", ""},                              // a file name
  };
  cases.insert(cases.end(), special.begin(), special.end());
  blackbox::TempDir home;
  auto offered = complete(cases, home.path());

  for (const auto& [path, entry] : commands) {
    const std::string prefix = path.empty() ? "" : path + " ";
    std::set<std::string> subcommands;
    for (const auto& [other, unused] : commands) {
      if (other.size() > prefix.size() && other.starts_with(prefix) && other.find(' ', prefix.size()) == std::string::npos) {
        subcommands.insert(other.substr(prefix.size()));
      }
    }
    // (call's next word is a method, checked below)
    if (path != "call") {
      EXPECT_EQ(offered[prefix], subcommands) << "tavro-roomwell " << path << " <TAB>";
    }
    std::set<std::string> options = entry.options;
    options.insert("--help");
    if (!path.empty()) options.insert(globals.begin(), globals.end());
    EXPECT_EQ(offered[prefix + "--"], options) << "tavro-roomwell " << path << " --<TAB>";
  }

  std::set<std::string> methods;
  const json document = json::parse(read_doc("src/server/openrpc.json"));
  for (const auto& method : document.at("methods")) {
    methods.insert(method.at("name").get<std::string>());
  }
  EXPECT_EQ(offered["call "], methods) << "contrib/bash-completion/tavro-roomwell: the methods of call";
  EXPECT_EQ(offered["call health "], std::set<std::string>{});
  EXPECT_EQ(offered["--profile users "], offered[""]);
  EXPECT_TRUE(offered[""].contains("users"));
  EXPECT_EQ(offered["--timeout 5 users --json list --order "],
            (std::set<std::string>{"creation_ts", "displayname", "last_seen_ts", "name"}));
  EXPECT_EQ(offered["users deactivate @a:hs "], std::set<std::string>{});
  EXPECT_EQ(offered["--profile "], std::set<std::string>{});
  EXPECT_EQ(offered["--socket "], std::set<std::string>{"<files>"});
}

}  // namespace
}  // namespace roomwell::readme
