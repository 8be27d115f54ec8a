#include "toml_read.hpp"

#include <cctype>
#include <iterator>

namespace roomwell::profile::detail {

namespace {

constexpr std::string_view kScopePrefix = "Error while parsing ";

// Quoted pieces that toml++ writes from its own grammar after "expected" (never document text).
constexpr std::string_view kGrammarTokens[] = {
    "'true'", "'false'", "'\\n'", "'\\r'", "'='", "']'", "'.'", "'-'",
    "':'",    "'0'",     "'x'",   "'X'",   "'o'", "'b'", "'T'", "'t'",
};

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// toml++ copies document text into its messages in two ways only: after "saw" (the offending
// characters, or a number it read) and between single quotes (keys, number fragments, escape
// sequences). Cut the first at "saw"; stop at the first quote unless it opens a grammar token of
// an "expected ..." message.
std::string redact_reason(std::string_view reason) {
  for (std::string_view marker : {", saw ", " saw "}) {
    if (auto at = reason.find(marker); at != std::string_view::npos) reason = reason.substr(0, at);
  }
  if (reason.starts_with("saw ")) reason = {};

  const std::size_t first = reason.find_first_not_of(' ');
  const bool expected_message = first != std::string_view::npos && reason.substr(first).starts_with("expected");
  std::string out;
  std::size_t i = 0;
  while (i < reason.size()) {
    const char c = reason[i];
    if (c == '\'') {
      const std::string_view rest = reason.substr(i);
      std::string_view token;
      if (expected_message) {
        for (std::string_view t : kGrammarTokens) {
          if (rest.starts_with(t)) {
            token = t;
            break;
          }
        }
      }
      if (token.empty()) break;
      out += token;
      i += token.size();
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) break;
    out += c;
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  const std::size_t lead = out.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

}  // namespace

std::string at_position(const toml::source_position& pos) {
  return " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
}

std::string describe_syntax_error(const toml::parse_error& err, bool redact) {
  std::string out = "invalid TOML syntax" + at_position(err.source().begin) + ": ";
  const std::string_view description = err.description();
  if (!redact) return out + lower_first(std::string(description));

  std::string_view scope;
  std::string_view reason = description;
  if (description.starts_with(kScopePrefix)) {
    const auto colon = description.find(": ", kScopePrefix.size());
    scope = description.substr(0, colon);
    reason = colon == std::string_view::npos ? std::string_view() : description.substr(colon + 2);
  }
  const std::string kept = redact_reason(reason);
  if (scope.empty()) return out + (kept.empty() ? std::string("malformed document") : lower_first(kept));
  out += lower_first(std::string(scope));
  if (!kept.empty()) out += ": " + kept;
  return out;
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`" + at_position(toml::source_position{1, 1});
}

std::string wrong_type(std::string_view name, std::string_view expected, const toml::node& value) {
  return "invalid type: expected " + std::string(expected) + " for `" + std::string(name) + "`" +
         at_position(value.source().begin);
}

}  // namespace roomwell::profile::detail
