/*
 * Reads answers and text from standard input and works out what the output streams can show. Lines
 * are read one byte at a time, whole texts in blocks, both straight from the descriptor.
 * prompt_secret switches echo off around read_stdin_line; meanwhile saved_termios and echo_off let
 * a signal handler put the terminal back. confirm reads its line the same way but leaves echo
 * alone, and takes an answer other than y or yes, or none at all, as no.
 */
#include "terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "roomwell/common/write_all.hpp"
#include "table.hpp"

namespace roomwell::cli {

namespace {

// The terminal state to restore if a signal ends the program while echo is off.
struct termios saved_termios;
volatile sig_atomic_t echo_off = 0;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal raised here stays blocked until the handler returns; the default action then ends the
// program, so the parent sees a death by that signal and not an ordinary exit.
extern "C" void restore_and_reraise(int signo) {
  if (echo_off != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    (void)!::write(STDERR_FILENO, "\n", 1);
  }
  std::signal(signo, SIG_DFL);
  std::raise(signo);
}

// A prompt that cannot be shown is not worth failing for: the answer is still read.
void write_err(const std::string& text) { (void)write_all(STDERR_FILENO, text); }


}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

int output_width() {
  if (is_terminal(STDOUT_FILENO)) {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    const long n = std::strtol(columns, &end, 10);
    // "120" gives 120, while "120x", "-5" and "100000" are ignored and the default below applies.
    if (*end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  return is_terminal(STDOUT_FILENO) ? 80 : 0;
}

bool colour_for(int fd) {
  if (!is_terminal(fd) || std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::optional<std::string> read_stdin_line(std::size_t limit, bool* too_long) {
  // Byte by byte, so nothing after the line is taken from a pipe that others read on.
  std::string line;
  bool any = false;
  if (too_long != nullptr) *too_long = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as end of input; bytes already read still make a line, so a last line
    // without a line break is not lost.
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < limit) {
      line += c;
    } else if (too_long != nullptr) {
      *too_long = true;
    }
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> read_stdin_text(std::size_t limit) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The two spare bytes leave room for a closing "\r\n": with a limit of 10, 12 bytes may still
    // come down to 10, but 13 cannot, so reading stops early.
    if (text.size() > limit + 2) return std::nullopt;
  }
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.size() > limit) return std::nullopt;
  return text;
}

std::optional<std::string> prompt_secret(const std::string& prompt) {
  // Echo goes off before the prompt shows, so nothing typed after seeing it is echoed or lost.
  termios current{};
  const bool have_terminal = ::tcgetattr(STDIN_FILENO, &current) == 0;
  struct sigaction old_actions[std::size(kRestoreSignals)];
  if (have_terminal) {
    // The order matters: the state is saved before the handlers can run, and echo_off is set
    // before echo really goes off, so a signal at any step finds something valid to restore.
    saved_termios = current;
    struct sigaction action {};
    action.sa_handler = &restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &action, &old_actions[i]);
    termios silent = current;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key is still echoed, so later output starts on a new line.
    silent.c_lflag |= ECHONL;
    echo_off = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  write_err(prompt);
  auto line = read_stdin_line(4096);
  if (have_terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    echo_off = 0;
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &old_actions[i], nullptr);
    if (!line) write_err("\n");
  }
  return line;
}

bool confirm(const std::string& question) {
  write_err(question + " [y/N] ");
  const auto answer = read_stdin_line(64);
  if (!answer) {
    write_err("\n");
    return false;
  }
  const std::string a = lower(*answer);
  return a == "y" || a == "yes";
}

}  // namespace roomwell::cli
