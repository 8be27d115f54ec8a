/*
 * Declares parameter constants and, per method, the ordered list of those it takes. Readers use a
 * constant for its name and required flag, and the lists give array-form params their meaning by
 * position, so reordering a list changes what existing positional calls say. Names not declared
 * here, such as kUserId and kFrom, come from the enclosing catalogue namespace.
 */
#pragma once
// The parameters of the account, registration-token and media methods (methods_accounts.cpp,
// methods_media.cpp), in the catalogue's terms (see catalogue.hpp).

#include "catalogue.hpp"

// A namespace of their own: other parts declare parameters of the same names with other flags
// (an optional `before_ts`, for one).
namespace roomwell::rpc::catalogue::accounts {

inline constexpr Param kDeviceIds{"device_ids", true};
// Same wire name as the base kAdmin, but required: here a missing flag is refused instead of read
// as false.
inline constexpr Param kGrantAdmin{"admin", true};
inline constexpr Param kShadowBanned{"shadow_banned", true};
inline constexpr Param kValid{"valid", false};
// Two constants share the wire name token because creating may omit it while updating and deleting
// may not.
inline constexpr Param kTokenOptional{"token", false};
inline constexpr Param kToken{"token", true};
inline constexpr Param kLength{"length", false};
inline constexpr Param kUsesAllowed{"uses_allowed", false};
inline constexpr Param kExpiryTime{"expiry_time", false};

inline constexpr Param kMedia{"media", false};
inline constexpr Param kMediaId{"media_id", true};
inline constexpr Param kUndo{"undo", false};
// Hides any kBeforeTs of the enclosing namespace, so the lists below take the required one.
inline constexpr Param kBeforeTs{"before_ts", true};
inline constexpr Param kSizeGt{"size_gt", false};
inline constexpr Param kKeepProfiles{"keep_profiles", false};

inline constexpr Param kUserOnly[] = {kUserId, kProfile};
// The profile comes last in these lists, after dry_run, whereas the base kDeleteUser puts it
// before.
inline constexpr Param kDeleteUserDevices[] = {kUserId, kDeviceIds, kDryRun, kProfile};
inline constexpr Param kSetUserAdmin[] = {kUserId, kGrantAdmin, kDryRun, kForce, kProfile};
inline constexpr Param kSetShadowBan[] = {kUserId, kShadowBanned, kDryRun, kProfile};
inline constexpr Param kListRegistrationTokens[] = {kValid, kProfile};
inline constexpr Param kCreateRegistrationToken[] = {kTokenOptional, kLength, kUsesAllowed, kExpiryTime, kProfile};
inline constexpr Param kUpdateRegistrationToken[] = {kToken, kUsesAllowed, kExpiryTime, kProfile};
inline constexpr Param kDeleteRegistrationToken[] = {kToken, kDryRun, kProfile};

inline constexpr Param kListUserMedia[] = {kUserId, kFrom, kLimit, kOrderBy, kDir, kProfile};
inline constexpr Param kListRoomMedia[] = {kRoomId, kProfile};
// All selectors are optional here, so the flags alone do not refuse a call that names none of
// them.
inline constexpr Param kQuarantineMedia[] = {kMedia, kOptionalRoomId, kOptionalUserId, kUndo, kDryRun, kProfile};
inline constexpr Param kProtectMedia[] = {kMediaId, kUndo, kProfile};
inline constexpr Param kDeleteMedia[] = {kMedia, kOptionalUserId, kDryRun, kProfile};
inline constexpr Param kDeleteOldMedia[] = {kBeforeTs, kSizeGt, kKeepProfiles, kDryRun, kProfile};
inline constexpr Param kPurgeRemoteMedia[] = {kBeforeTs, kDryRun, kProfile};
inline constexpr Param kMediaUsage[] = {kFrom, kLimit, kOrderBy, kDir, kSearch, kProfile};

}  // namespace roomwell::rpc::catalogue::accounts
