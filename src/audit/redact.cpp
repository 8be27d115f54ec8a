/*
 * Replaces secret values in a call's parameters, collects the ids the call acts on, and blanks the
 * same secrets in free text. redact copies the parameters and runs one recursive walk over the
 * copy, which looks up each member name in a fixed table and edits the value in place. The strings
 * it replaces are gathered on the way, so that a caller can hand them to scrub along with an error
 * text.
 */
#include "roomwell/audit/redact.hpp"

#include <algorithm>

namespace roomwell::audit {

namespace {

using nlohmann::json;

// Names match exactly, case included; a member without an entry is kept and searched further down.
constexpr ParamRule kRules[] = {
    {"password", Treatment::Secret},
    {"new_password", Treatment::Secret},
    {"access_token", Treatment::Secret},
    {"refresh_token", Treatment::Secret},
    {"registration_token", Treatment::Secret},
    {"secret", Treatment::Secret},
    {"token", Treatment::TokenTarget},
    {"body", Treatment::Length},
    {"message", Treatment::Length},
    {"content", Treatment::Length},
    {"formatted_body", Treatment::Length},
    {"user_id", Treatment::Target},
    {"user_ids", Treatment::Target},
    {"username", Treatment::Target},
    {"room_id", Treatment::Target},
    {"room_ids", Treatment::Target},
    {"room_alias", Treatment::Target},
    {"media", Treatment::Target},
    {"media_id", Treatment::Target},
    {"media_ids", Treatment::Target},
    {"device_id", Treatment::Target},
    {"device_ids", Treatment::Target},
    {"devices", Treatment::Target},
    {"event_id", Treatment::Target},
    {"report_id", Treatment::Target},
    {"server_name", Treatment::Target},
};

// Shorter secrets stay in the text: replacing a one-letter password would garble ordinary words,
// and an empty one would match at every position.
constexpr std::size_t kMinScrubbed = 4;

const ParamRule* rule_for(std::string_view name) {
  for (const auto& rule : kRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

bool token_method(std::string_view method) { return method.find("registration_token") != std::string_view::npos; }

void collect_strings(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& element : value) collect_strings(element, out);
  }
}

// Ids go into one flat array as text, so the integer 7 becomes "7"; an array contributes just its
// string elements.
void add_targets(const json& value, json& target) {
  if (value.is_string()) {
    target.push_back(value);
  } else if (value.is_number_integer()) {
    target.push_back(value.dump());
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string()) target.push_back(element);
    }
  }
}

// Replaces secrets below `value` in place; the top level also fills the target.
void walk(json& value, bool top, bool token_target, Redacted& out) {
  if (value.is_array()) {
    for (auto& element : value) walk(element, false, token_target, out);
    return;
  }
  if (!value.is_object()) return;
  // Values are reassigned but no key is added or removed, so the iterator stays valid. Keys come
  // in sorted order: {"user_id":"@a","room_id":"!r"} gives the target ["!r","@a"].
  for (auto it = value.begin(); it != value.end(); ++it) {
    const ParamRule* rule = rule_for(it.key());
    if (rule == nullptr) {
      walk(it.value(), false, token_target, out);
      continue;
    }
    switch (rule->treatment) {
      case Treatment::Secret:
        // The strings must be collected before the assignment below destroys them.
        collect_strings(it.value(), out.secrets);
        it.value() = std::string(kRedacted);
        break;
      case Treatment::TokenTarget:
        if (top && token_target) add_targets(it.value(), out.target);
        collect_strings(it.value(), out.secrets);
        it.value() = std::string(kRedacted);
        break;
      case Treatment::Length:
        if (it.value().is_string()) {
          // Counts bytes, not characters: "héllo" in UTF-8 becomes "[redacted: 6 bytes]".
          const std::size_t n = it.value().get_ref<const std::string&>().size();
          out.secrets.push_back(it.value().get<std::string>());
          it.value() = "[redacted: " + std::to_string(n) + " bytes]";
        } else {
          collect_strings(it.value(), out.secrets);
          it.value() = std::string(kRedacted);
        }
        break;
      case Treatment::Target:
        if (top) add_targets(it.value(), out.target);
        // An id value may itself hold objects, so the rules still apply below it, but ids nested
        // there do not become targets.
        walk(it.value(), false, token_target, out);
        break;
    }
  }
}

}  // namespace

std::span<const ParamRule> param_rules() { return kRules; }

Redacted redact(std::string_view method, const json& params) {
  Redacted out;
  out.params = params;
  out.target = json::array();
  walk(out.params, true, token_method(method), out);
  // Positional params name nothing: every string in them may be a secret.
  if (out.params.is_array()) {
    collect_strings(out.params, out.secrets);
    out.params = std::string(kRedacted);
  }
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < kMinScrubbed) continue;
    // The search resumes after the inserted text; otherwise a secret such as "redacted" would be
    // found again inside its own replacement and the loop would not end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace roomwell::audit
