#pragma once
// The parameters of the room moderation methods (methods_moderation.cpp), in the catalogue's
// form: each name and whether a caller must send it.

#include "catalogue.hpp"

namespace roomwell::rpc::catalogue {

// delete_room's options; absent ones take the homeserver's defaults, written out in the request.
inline constexpr Param kPurge{"purge", false};  // absent means true
inline constexpr Param kBlock{"block", false};
inline constexpr Param kMessage{"message", false};
inline constexpr Param kNewRoomUserId{"new_room_user_id", false};
inline constexpr Param kForcePurge{"force_purge", false};

// room_delete_status: exactly one of it and the optional room_id.
inline constexpr Param kDeleteId{"delete_id", false};

// get_event_report (list_event_reports takes the shared paging and filters of catalogue.hpp).
inline constexpr Param kReportId{"report_id", true};

// purge_room_history: exactly one of before_ts and before_event_id.
inline constexpr Param kBeforeTs{"before_ts", false};
inline constexpr Param kBeforeEventId{"before_event_id", false};
inline constexpr Param kDeleteLocalEvents{"delete_local_events", false};
inline constexpr Param kPurgeId{"purge_id", true};

inline constexpr Param kRoomOnly[] = {kRoomId, kProfile};
inline constexpr Param kDeleteRoom[] = {kRoomId, kPurge, kBlock, kMessage, kNewRoomUserId, kForcePurge, kDryRun,
                                        kProfile};
inline constexpr Param kRoomDeleteStatus[] = {kDeleteId, kOptionalRoomId, kProfile};
inline constexpr Param kListEventReports[] = {kFrom, kLimit, kOptionalRoomId, kOptionalUserId, kDir, kProfile};
inline constexpr Param kGetEventReport[] = {kReportId, kProfile};
inline constexpr Param kPurgeRoomHistory[] = {kRoomId, kBeforeTs, kBeforeEventId, kDeleteLocalEvents, kDryRun,
                                              kProfile};
inline constexpr Param kPurgeHistoryStatus[] = {kPurgeId, kProfile};
inline constexpr Param kSendServerNotice[] = {kUserId, kBody, kProfile};

}  // namespace roomwell::rpc::catalogue
