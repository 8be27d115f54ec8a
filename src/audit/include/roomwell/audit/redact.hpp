#pragma once
// What of a call's parameters may be written to the trail. The rules go by parameter name, at any
// depth, whatever the method: a method added later is covered as long as it names its secrets
// like every other method does (password, new_password, token, body, ...).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace roomwell::audit {

enum class Treatment {
  Secret,       // replaced by "[redacted]"
  Length,       // message text: replaced by "[redacted: N bytes]"
  Target,       // kept, and named in the record's target
  TokenTarget,  // a registration token: "[redacted]" in params; the target of the token methods only
};

struct ParamRule {
  std::string_view name;
  Treatment treatment;
};

// Every rule, for the documentation and the tests.
std::span<const ParamRule> param_rules();

// The text that stands in for a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

struct Redacted {
  nlohmann::json params;             // a copy with every secret replaced
  nlohmann::json target;             // array of the ids the call acts on, by parameter name
  std::vector<std::string> secrets;  // the texts replaced, to scrub from an error text
};

// `params` of a call of `method` as the trail may show it.
Redacted redact(std::string_view method, const nlohmann::json& params);

// `text` with every secret of at least four bytes replaced by "[redacted]".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace roomwell::audit
