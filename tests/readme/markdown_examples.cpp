/*
 * Turns a Markdown text into runnable curl examples plus a list of faults. The text is cut into
 * lines, the lines into fenced blocks, and one forward pass pairs a curl block with the answer
 * block behind it. The fence scan and the pairing pass append to the same fault list, so
 * unclosed-block faults come first whatever their line. Line numbers count from 1, so the text of
 * line n sits at index n - 1.
 */
#include "markdown_examples.hpp"

#include <cstddef>
#include <string_view>

namespace roomwell::readme {

namespace {

struct Block {
  int open_line = 0;   // line of the opening fence
  // Stays 0 when the block is never closed; real line numbers start at 1, so extract_examples uses
  // 0 as the test.
  int close_line = 0;  // line of the closing fence
  std::string info;    // the word after ```
  std::vector<std::string> lines;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A final newline adds no empty line: "a\n" gives one line, "a\n\n" gives "a" and an empty one. A
// carriage return stays on the line until trim removes it.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string at(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Fenced blocks in order. Only fences at the start of a line (after blanks) count; an unclosed
// block is a fault.
std::vector<Block> fenced_blocks(const std::vector<std::string>& lines, std::vector<std::string>& faults) {
  std::vector<Block> blocks;
  // Points into the vector, which push_back may reallocate. That is harmless here because a block
  // is added only while this pointer is null.
  Block* open = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string_view text = trim(lines[i]);
    if (open == nullptr) {
      if (text.starts_with("```")) {
        blocks.push_back(Block{number, 0, std::string(trim(text.substr(3))), {}});
        open = &blocks.back();
      }
      continue;
    }
    // Only a bare fence closes a block. A fence with an info word inside an open block is kept as
    // content.
    if (text == "```") {
      open->close_line = number;
      open = nullptr;
    } else {
      open->lines.push_back(lines[i]);
    }
  }
  if (open != nullptr) faults.push_back(at(open->open_line, "code block is never closed"));
  return blocks;
}

// Logical command lines of a shell block: backslash continuations joined (keeping the
// backslash-newline), blank lines and comments left out.
std::vector<std::string> commands(const Block& block) {
  std::vector<std::string> out;
  std::string current;
  bool continuing = false;
  for (const auto& raw : block.lines) {
    const std::string_view line = trim(raw);
    if (!continuing && (line.empty() || line.starts_with('#'))) continue;
    if (continuing) {
      current += "\n";
      current += raw;
    } else {
      current = std::string(line);
    }
    continuing = line.ends_with('\\');
    if (!continuing) out.push_back(current);
  }
  // A block whose last line ends in a backslash still yields its command.
  if (continuing) out.push_back(current);
  return out;
}

// Looser than the rule for a valid example on purpose: "echo x | curl -d @- ..." must match here
// so that the caller reports it instead of skipping the block as unrelated.
bool mentions_curl(const Block& block) {
  for (const auto& line : block.lines) {
    const std::string_view text = trim(line);
    if (text.starts_with("curl ") || text.find(" curl ") != std::string_view::npos ||
        text.find("|curl ") != std::string_view::npos || text.find("$(curl ") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool is_shell(const std::string& info) { return info == "sh" || info == "bash" || info == "shell" || info == "console"; }

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return text;
}

}  // namespace

Extraction extract_examples(const std::string& markdown) {
  Extraction result;
  const std::vector<std::string> lines = split_lines(markdown);
  const std::vector<Block> blocks = fenced_blocks(lines, result.faults);

  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = blocks[b];
    // An unclosed block is reported already.
    if (block.close_line == 0 || !is_shell(block.info) || !mentions_curl(block)) continue;
    if (block.info != "sh") {
      result.faults.push_back(at(block.open_line, "a curl example goes in a ```sh block, not ```" + block.info));
      continue;
    }
    const auto cmds = commands(block);
    if (cmds.size() != 1 || !cmds[0].starts_with("curl ")) {
      result.faults.push_back(at(block.open_line, "a curl example holds exactly one command, and it starts with curl"));
      continue;
    }
    // The answer block must follow with nothing but blank lines in between.
    const Block* answer = b + 1 < blocks.size() ? &blocks[b + 1] : nullptr;
    bool adjacent = answer != nullptr && answer->close_line > 0;
    if (adjacent) {
      for (int n = block.close_line + 1; n < answer->open_line; ++n) {
        if (!trim(lines[static_cast<std::size_t>(n - 1)]).empty()) adjacent = false;
      }
    }
    if (!adjacent || (answer->info != "json" && answer->info != "text")) {
      result.faults.push_back(at(block.open_line, "a curl example is followed directly by a ```json or ```text answer"));
      continue;
    }
    Example example;
    example.line = block.open_line;
    example.command = cmds[0];
    example.answer = joined(answer->lines);
    example.kind = answer->info == "json" && answer->lines.size() > 1 ? AnswerKind::JsonValue : AnswerKind::ExactBytes;
    result.examples.push_back(std::move(example));
    // The fault paths leave b alone, so the block after a faulty example is still examined in its
    // own right.
    ++b;  // the answer block is consumed
  }
  return result;
}

}  // namespace roomwell::readme
