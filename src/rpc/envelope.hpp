#pragma once
// Taking a request apart: the caller headers logged with each call, and the body parsed into the
// three members a call is made of.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "roomwell/common/result.hpp"
#include "roomwell/logging/log.hpp"
#include "roomwell/rpc/handler.hpp"

namespace roomwell::rpc {

// Arrays and objects may nest this deep; one level more is a parse error.
inline constexpr std::size_t kMaxNesting = 127;

// What the caller headers say about a request. Logged only; nothing depends on it.
struct RequestContext {
  std::uint64_t context = 0;                       // x-tavro-context, 0 when absent or malformed
  std::optional<std::vector<std::string>> claims;  // x-tavro-claims split at ',' and trimmed
  std::optional<std::string> prefix;               // x-forwarded-prefix
};

// First occurrence of each header (names without regard to case); a value with a byte that is
// neither a tab nor 0x20..0x7E counts as absent.
RequestContext read_request_context(const HeaderList& headers);

// An optional single '+' then one or more digits, at most 18446744073709551615; else 0.
std::uint64_t parse_context_number(std::string_view text);

// The DEBUG "RPC request" fields: context (decimal), trusted ("true" exactly when claims are
// absent), prefix (None or Some("text") with backslash escapes).
std::vector<logging::Field> request_fields(const RequestContext& ctx);

// The members of a call. For a body that is not an object, method is null and so are the others.
struct Envelope {
  nlohmann::json method;
  nlohmann::json params;
  nlohmann::json id;
};

// The body parsed as one complete JSON text, nested at most kMaxNesting levels, with only the
// `method`, `params` and `id` members of a top-level object kept. On failure, the reader's
// description naming line and column ("parse error at line 1, column 1: ..."). Never throws
// except for allocation failure; uses no recursion, so no input can exhaust the stack.
// Production path: the quick reader first, the full reader for whatever it declines.
Result<Envelope, std::string> parse_envelope(std::string_view body);

// The full (event-driven) reader alone: the reference that parse_envelope is held equal to.
Result<Envelope, std::string> parse_envelope_full(std::string_view body);

// The quick reader alone: the members of a flat call, or nothing when the body is anything it
// does not read itself (escapes, bytes outside printable ASCII, fractions, exponents, long
// numbers, a body that is not an object, any fault). Whatever it reads, the full reader reads the
// same.
std::optional<Envelope> read_quick_envelope(std::string_view body);

}  // namespace roomwell::rpc
