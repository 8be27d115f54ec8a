#pragma once
// Parameters of the audit trail's reader, get_audit_log.

#include "catalogue.hpp"

namespace roomwell::rpc::catalogue {

inline constexpr Param kSince{"since", false};
inline constexpr Param kUntil{"until", false};
inline constexpr Param kMethodFilter{"method", false};
inline constexpr Param kProfileFilter{"profile", false};
inline constexpr Param kTargetFilter{"target", false};
inline constexpr Param kBeforeSeq{"before_seq", false};

inline constexpr Param kGetAuditLog[] = {kSince, kUntil, kMethodFilter, kProfileFilter, kTargetFilter, kLimit,
                                         kBeforeSeq};

// get_audit_log's limit: 1 to this, 100 when absent.
inline constexpr std::size_t kMaxAuditRecords = 1000;
inline constexpr std::size_t kDefaultAuditRecords = 100;

}  // namespace roomwell::rpc::catalogue
