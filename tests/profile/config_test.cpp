/*
 * Exercises loading, validating, serialising and saving the configuration with real files under a
 * temporary home. A TempHome has to exist before config_path() or default_config() is called,
 * because the expected paths lie under it, and the table tests make a new one per row so that no
 * file leaks into the next. Error texts and saved files are compared exactly, so a change of
 * wording or layout shows up here.
 */
#include "roomwell/profile/config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "roomwell/profile/paths.hpp"

namespace roomwell::profile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

std::string default_socket(const TempHome& home) {
  return home.path().string() + "/tavro/var/sockets/tavro_roomwell/rpc.sock";
}

// Sorted because directory_iterator gives no fixed order. It throws if the directory is missing,
// so callers must know that it exists.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigTest, DefaultConfig) {
  TempHome home;
  const RoomwellConfig config = default_config();
  EXPECT_EQ(config.ui_port, 3790);
  EXPECT_EQ(config.server_socket_path, default_socket(home));

  // The byte 0xFF cannot occur in UTF-8, so this value is not used as the socket directory. With
  // HOME gone as well there is nothing to fall back on; once HOME is "/h" below, the path is built
  // from that.
  testing::EnvGuard::put("TAVRO_SOCKET_DIR", std::string("/run/\xff"));
  testing::EnvGuard::put("HOME", std::nullopt);
  EXPECT_EQ(default_config().server_socket_path, "") << "no HOME: the socket path cannot be resolved";
  testing::EnvGuard::put("TAVRO_SOCKET_DIR", std::string("/run/svc\xff/"));
  testing::EnvGuard::put("HOME", std::string("/h"));
  EXPECT_EQ(default_config().server_socket_path, "/h/tavro/var/sockets/tavro_roomwell/rpc.sock");
}

struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  std::optional<int> port;             // expected port when loading succeeds
  std::optional<std::string> socket;   // expected socket path; nullopt: the default
  // Empty means loading must succeed, and then port has to be set, since the test dereferences it.
  std::string error;                   // expected display text when loading fails
};

TEST(ConfigTest, LoadConfig) {
  const std::vector<LoadCase> cases = {
      {"no_file", std::nullopt, 3790, std::nullopt, ""},
      {"port_only", "ui_port = 8080\n", 8080, std::nullopt, ""},
      {"both", "ui_port = 1\nserver_socket_path = \"/s\"\n", 1, "/s", ""},
      {"socket_only", "server_socket_path = \"/s\"", 3790, "/s", ""},
      {"empty", "", 3790, std::nullopt, ""},
      {"comment_only", "# nothing here\n", 3790, std::nullopt, ""},
      {"bounds_low", "ui_port = 0\n", 0, std::nullopt, ""},
      {"bounds_high", "ui_port = 65535\n", 65535, std::nullopt, ""},
      {"extra_keys_ignored", "ui_port = 2\nnote = [1, \"x\"]\n[more]\nk = true\n", 2, std::nullopt, ""},
      {"port_as_string", "ui_port = \"8080\"\n", std::nullopt, std::nullopt,
       "Configuration error: invalid type: expected an integer for `ui_port` at line 1, column 11"},
      {"port_as_float", "ui_port = 80.0\n", std::nullopt, std::nullopt,
       "Configuration error: invalid type: expected an integer for `ui_port` at line 1, column 11"},
      {"port_too_large", "ui_port = 65536\n", std::nullopt, std::nullopt,
       "Configuration error: invalid value: expected an integer from 0 to 65535 for `ui_port`, found 65536 at line 1, "
       "column 11"},
      {"port_negative", "\nui_port = -1\n", std::nullopt, std::nullopt,
       "Configuration error: invalid value: expected an integer from 0 to 65535 for `ui_port`, found -1 at line 2, "
       "column 11"},
      {"socket_not_string", "server_socket_path = 5\n", std::nullopt, std::nullopt,
       "Configuration error: invalid type: expected a string for `server_socket_path` at line 1, column 22"},
      {"invalid_toml", "ui_port = 1\nui_port = 2\n", std::nullopt, std::nullopt,
       "Configuration error: invalid TOML syntax at line 2, column 11: error while parsing key-value pair: cannot "
       "redefine existing integer 'ui_port'"},
      {"not_utf8", "server_socket_path = \"\xff\"\n", std::nullopt, std::nullopt,
       "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content) write_file(config_path(), *c.content);
    const auto loaded = load_config();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->ui_port, *c.port);
    EXPECT_EQ(loaded->server_socket_path, c.socket.value_or(default_socket(home)));
    if (!c.content) {
      EXPECT_TRUE(entries_of(home.path()).empty()) << "reading creates nothing";
    }
  }
}

// A directory in the file's place can't be read and must not pass for a missing file. A link to a
// missing target does pass for one and gives the defaults.
TEST(ConfigTest, UnreadableFileIsAnIoError) {
  TempHome home;
  fs::create_directories(config_path());
  const auto loaded = load_config();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(), "IO error: Is a directory (os error 21)");

  fs::remove(config_path());
  fs::create_symlink(home.path() / "nowhere", config_path());
  const auto dangling = load_config();
  ASSERT_TRUE(dangling.ok()) << "a dangling link counts as no file";
  EXPECT_EQ(dangling->ui_port, 3790);
}

TEST(ConfigTest, SaveWritesExactlyTwoLinesAndCreatesDirectories) {
  TempHome home;
  const auto saved = save_config({8080, "/run/x.sock"});
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(read_file(config_path()), "ui_port = 8080\nserver_socket_path = \"/run/x.sock\"\n");
  EXPECT_EQ(entries_of(config_path().parent_path()), std::vector<std::string>{"tavro_roomwell.toml"});

  // A second save replaces the file whole.
  ASSERT_TRUE(save_config(default_config()).ok());
  EXPECT_EQ(read_file(config_path()), "ui_port = 3790\nserver_socket_path = \"" + default_socket(home) + "\"\n");
  EXPECT_EQ(entries_of(config_path().parent_path()), std::vector<std::string>{"tavro_roomwell.toml"});
}

// Only the two known settings survive a load and save; the comment and the note are lost. The
// socket path, absent from the input, is written out with the default that loading filled in.
TEST(ConfigTest, ExtraKeyIsDroppedByTheNextSave) {
  TempHome home;
  write_file(config_path(), "# mine\nui_port = 9\nnote = \"keep?\"\n");
  const auto loaded = load_config();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_config(loaded.value()).ok());
  EXPECT_EQ(read_file(config_path()), "ui_port = 9\nserver_socket_path = \"" + default_socket(home) + "\"\n");
}

TEST(ConfigTest, SocketPathTextRoundTrips) {
  std::string every_control;
  // Appending single chars keeps the NUL at the front, which a C string literal would treat as its
  // end; with DEL the text has 33 bytes.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += '\x7f';
  const std::vector<std::string> texts = {
      "plain/path", "with \"quotes\"", "back\\slash\\", "\b\t\n\f\r", every_control, "\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
      "'single' and \"\"\"triple\"\"\"", "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::Message() << "text of " << text.size() << " bytes");
    TempHome home;
    ASSERT_TRUE(save_config({1, text}).ok());
    const auto loaded = load_config();
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->server_socket_path, text);
  }
  EXPECT_EQ(config_to_toml({7, "a\"b\\c\b\t\n\f\r\x01\x1f\x7f"}),
            "ui_port = 7\nserver_socket_path = \"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001F\\u007F\"\n");
}

// The text is rejected before the target is created, so a refused save leaves no file that loading
// would then fail on.
TEST(ConfigTest, SaveRefusesTextThatIsNotUtf8) {
  TempHome home;
  const auto saved = save_config({1, "/run/\xff"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "Configuration error: invalid value: `server_socket_path` is not valid UTF-8");
  EXPECT_FALSE(fs::exists(config_path()));
}

// Saving must carry the old file's mode over to the new content. With a symlink at the config
// path, the linked file gets the new text and the link stays; a plain rename onto the path would
// replace the link itself.
TEST(ConfigTest, SaveKeepsPermissionsAndFollowsLinks) {
  TempHome home;
  write_file(config_path(), "ui_port = 1\n");
  fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save_config({2, "/s"}).ok());
  EXPECT_EQ(fs::status(config_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const fs::path real = home.path() / "dotfiles" / "roomwell.toml";
  write_file(real, "ui_port = 3\n");
  fs::remove(config_path());
  fs::create_symlink(real, config_path());
  ASSERT_TRUE(save_config({4, "/s"}).ok());
  EXPECT_TRUE(fs::is_symlink(config_path()));
  EXPECT_EQ(read_file(real), "ui_port = 4\nserver_socket_path = \"/s\"\n");
}

// Limits the size of files this process may write while alive; SIGXFSZ is ignored so the write
// fails with EFBIG instead of ending the process. Works for root too.
class FileSizeLimit {
 public:
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The signal is ignored before the limit drops, so no write can hit the limit while SIGXFSZ
  // still kills the process. Only the soft limit is lowered: the untouched hard limit lets the
  // destructor raise it again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse order, lifting the limit before the old signal handler comes back.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

struct FailedSaveCase {
  const char* name;
  std::function<void(const fs::path& cfg_file)> setup;
  rlim_t size_limit;  // 0: none
  std::string error;
};

// Each row breaks the save at a different point: creating the directory, replacing the target, and
// writing the text. In the last one the limit is 10 bytes while the first line alone, "ui_port =
// 8080" with its newline, takes 15, so the write can't finish and the old file must remain intact.
TEST(ConfigTest, FailedSaveLeavesTheOldStateAndNoTemporary) {
  const std::string old_text = "ui_port = 1234\nserver_socket_path = \"/old\"\n";
  const std::vector<FailedSaveCase> cases = {
      {"cfg_dir_is_a_file",
       [](const fs::path& file) { write_file(file.parent_path(), "not a directory"); },
       0, "IO error: Not a directory (os error 20)"},
      {"target_is_non_empty_directory",
       [](const fs::path& file) { write_file(file / "inside", "x"); },
       0, "IO error: Is a directory (os error 21)"},
      {"write_fails_midway",
       [&](const fs::path& file) { write_file(file, old_text); },
       10, "IO error: File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path file = config_path();
    // Has to run before the limit is set, or writing the old file would itself fail.
    c.setup(file);
    const auto before = fs::is_regular_file(file) ? read_file(file) : std::string();
    // Where the parent is a plain file there is nothing to list, and the matching check below is
    // skipped.
    const auto parent_entries = fs::is_directory(file.parent_path()) ? entries_of(file.parent_path())
                                                                     : std::vector<std::string>();
    SResult<void> saved;
    {
      // The limit applies to the whole process, so this block ends it before the checks run and
      // report; saved is declared outside to outlive it.
      std::optional<FileSizeLimit> limit;
      if (c.size_limit != 0) limit.emplace(c.size_limit);
      saved = save_config({8080, "/new/path/that/is/long/enough/to/pass/the/limit"});
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), c.error);
    if (fs::is_directory(file.parent_path())) {
      EXPECT_EQ(entries_of(file.parent_path()), parent_entries) << "no temporary file is left behind";
    }
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(read_file(file), before);
    }
    // The directory in the target's place must keep its content, so a save may not clear it to
    // make room.
    if (fs::is_directory(file)) {
      EXPECT_EQ(entries_of(file), std::vector<std::string>{"inside"});
    }
  }
}

}  // namespace
}  // namespace roomwell::profile
