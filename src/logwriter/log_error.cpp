
/*
 * Renders a LogError as text in two forms: display() gives a sentence and debug() gives the
 * variant's name with its values. Both visit the stored variant with a set of lambdas, one per
 * alternative, and have no catch-all, so a new alternative needs a lambda in each of them.
 */
#include "roomwell/common/os_error.hpp"
#include "roomwell/common/text.hpp"
#include "roomwell/logwriter/logger.hpp"

namespace roomwell::logwriter {

namespace {

// Inherits from the lambdas and brings in their call operators, so that overload resolution picks
// the one matching the stored type.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, as they cannot be named.
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// std::visit needs the same return type from every lambda, which is why bare literals are wrapped
// in std::string. A default-constructed LogError holds InvalidSrc with an empty src.
std::string LogError::display() const {
  return std::visit(
      Overload{
          [](const InvalidSrc& e) { return "invalid log src '" + e.src + "'"; },
          [](const SrcTooDeep& e) {
            // The 3 is written out here and has to change together with kMaxSourceParts.
            return "log src '" + e.src + "' has " + std::to_string(e.parts) + " parts, max is 3";
          },
          [](const Io& e) { return "logger I/O error: " + os_error_text(e.error); },
          [](const ChannelClosed& e) {
            if (e.reason.empty()) return std::string("logger channel closed");
            return "logger channel closed: writer stopped: " + e.reason;
          },
          [](const AlreadyShutdown&) { return std::string("logger already shut down"); },
          [](const MessageTooLarge& e) {
            return "log message too large: " + std::to_string(e.len) + " bytes (max " + std::to_string(e.limit) + ")";
          },
          [](const RateLimited& e) {
            return "log source '" + e.src + "' rate-limited (retry after " + std::to_string(e.retry_after_secs) + "s)";
          },
      },
      v_);
}

std::string LogError::debug() const {
  return std::visit(
      Overload{
          [](const InvalidSrc& e) { return "InvalidSrc(" + debug_quoted(e.src) + ")"; },
          [](const SrcTooDeep& e) {
            return "SrcTooDeep { src: " + debug_quoted(e.src) + ", parts: " + std::to_string(e.parts) + " }";
          },
          [](const Io& e) { return "Io(" + debug_quoted(os_error_text(e.error)) + ")"; },
          [](const ChannelClosed& e) {
            // Without a reason the braces are left out, so the variant prints like one that has no
            // fields.
            if (e.reason.empty()) return std::string("ChannelClosed");
            return "ChannelClosed { reason: " + debug_quoted(e.reason) + " }";
          },
          [](const AlreadyShutdown&) { return std::string("AlreadyShutdown"); },
          [](const MessageTooLarge& e) {
            // A 3000-byte message against a limit of 2048 gives "MessageTooLarge { len: 3000,
            // limit: 2048 }".
            return "MessageTooLarge { len: " + std::to_string(e.len) + ", limit: " + std::to_string(e.limit) + " }";
          },
          [](const RateLimited& e) {
            return "RateLimited { src: " + debug_quoted(e.src) + ", retry_after_secs: " + std::to_string(e.retry_after_secs) +
                   " }";
          },
      },
      v_);
}

}  // namespace roomwell::logwriter
