#pragma once
// The parameters of every method: each name and whether a caller must send it. The method table
// lists them per method, and the parameter readers take names and required flags from the same
// constants, so what the table tells (and what the published document is checked against) is
// what the readers do.

#include <string_view>

namespace roomwell::rpc::catalogue {

struct Param {
  std::string_view name;
  bool required;
};

// Read by every homeserver method before anything else; never refused (see resolve_profile_name).
inline constexpr Param kProfile{"profile", false};

inline constexpr Param kUserId{"user_id", true};
inline constexpr Param kNewPassword{"new_password", true};
inline constexpr Param kRoomId{"room_id", true};
inline constexpr Param kUsername{"username", true};
inline constexpr Param kPassword{"password", true};
inline constexpr Param kDisplayname{"displayname", false};
inline constexpr Param kAdmin{"admin", false};  // absent means false
inline constexpr Param kBody{"body", true};
inline constexpr Param kLimit{"limit", false};
// Every destructive method takes these two (see method_support.hpp for the dry-run answer).
inline constexpr Param kDryRun{"dry_run", false};
inline constexpr Param kForce{"force", false};
// update_config's record. The older form, the record's members directly in params, is still
// read when `config` is absent (see to_config).
inline constexpr Param kConfig{"config", true};

// Members of the configuration record (inside `config`, or params itself in the older form).
inline constexpr Param kUiPort{"ui_port", false};
inline constexpr Param kServerSocketPath{"server_socket_path", false};

// Paging and filtering, the same in every part's listings.
inline constexpr Param kFrom{"from", false};  // where the page starts: the previous page's `next`
inline constexpr Param kDir{"dir", false};
inline constexpr Param kOrderBy{"order_by", false};
inline constexpr Param kSearch{"search", false};
inline constexpr Param kOptionalRoomId{"room_id", false};
inline constexpr Param kOptionalUserId{"user_id", false};

// The parts beyond the base methods keep their own parameters in catalogue_<part>.hpp beside
// their methods_<part>.cpp.

// Per method, in the order callers see them; the array form of a record reads this order too.
inline constexpr Param kProfileOnly[] = {kProfile};
inline constexpr Param kCreateUser[] = {kUsername, kPassword, kDisplayname, kAdmin, kProfile};
// dry_run and force come last, so positional params keep their places.
inline constexpr Param kDeleteUser[] = {kUserId, kProfile, kDryRun, kForce};
inline constexpr Param kResetPassword[] = {kUserId, kNewPassword, kProfile, kDryRun};
inline constexpr Param kDisableRoom[] = {kRoomId, kProfile, kDryRun};
inline constexpr Param kToggleRoom[] = {kRoomId, kProfile};
inline constexpr Param kSendMessage[] = {kRoomId, kBody, kProfile};
inline constexpr Param kGetMessages[] = {kRoomId, kLimit, kProfile};
inline constexpr Param kUpdateConfig[] = {kConfig};

}  // namespace roomwell::rpc::catalogue
