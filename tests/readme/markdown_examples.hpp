#pragma once
// Pulls the runnable examples out of a Markdown manual. The convention (the README states it):
// a ```sh block whose only command starts with "curl " (lines may continue with a trailing
// backslash), followed directly by a ```json or ```text block holding the answer. A ```json
// answer on a single line is compared byte for byte, one over several lines as a JSON value; a
// ```text answer byte for byte. A curl command in a ```sh block that breaks the convention is
// reported, so a new example without an answer cannot slip through.

#include <string>
#include <vector>

namespace roomwell::readme {

enum class AnswerKind { ExactBytes, JsonValue };

struct Example {
  std::string file;     // the manual's file name, for messages
  int line = 0;         // 1-based line of the ```sh fence
  std::string command;  // the command, continuation lines joined with their backslash-newline kept
  AnswerKind kind = AnswerKind::ExactBytes;
  std::string answer;   // the answer block's text, without its final newline
};

struct Extraction {
  std::vector<Example> examples;
  std::vector<std::string> faults;  // "line N: what is wrong"
};

Extraction extract_examples(const std::string& markdown);

}  // namespace roomwell::readme
