#pragma once
// The media store through the homeserver's administration API: a user's and a room's media,
// quarantine and protection, deletion (one file, a user's, old or large ones, the remote cache)
// and who uses the most space. Records come back in the shape the service answers with (see
// accounts.hpp); ids go into paths as one encoded segment, checked by the caller first.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "roomwell/common/service_error.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

// One page of a listing: `order_by` and `dir` are passed on only when set.
struct MediaPage {
  std::int64_t from = 0;
  std::int64_t limit = 50;
  std::optional<std::string> order_by;
  std::optional<std::string> dir;
  std::optional<std::string> search;  // media_usage only: the search_term
};

// {media: [{media_id, media_type, media_length, upload_name, created_ts, last_access_ts,
// quarantined_by, safe_from_quarantine}], next_token, total}
boost::asio::awaitable<SResult<nlohmann::json>> admin_list_user_media(MatrixClient client, std::string user_id,
                                                                     MediaPage page);

// {local: [mxc URIs], remote: [mxc URIs]}
boost::asio::awaitable<SResult<nlohmann::json>> admin_list_room_media(MatrixClient client, std::string room_id);

// The server name of the profile's account (from its user id): the local media's server.
boost::asio::awaitable<SResult<std::string>> local_server_name(MatrixClient client);

// Quarantine (or with `undo` release) one file; the number quarantined for a room or a user.
boost::asio::awaitable<SResult<void>> admin_quarantine_media(MatrixClient client, std::string server_name,
                                                             std::string media_id, bool undo);
boost::asio::awaitable<SResult<std::uint64_t>> admin_quarantine_room_media(MatrixClient client, std::string room_id);
boost::asio::awaitable<SResult<std::uint64_t>> admin_quarantine_user_media(MatrixClient client, std::string user_id);

// Protects a local file from quarantine, or with `undo` no longer.
boost::asio::awaitable<SResult<void>> admin_protect_media(MatrixClient client, std::string media_id, bool undo);

// {deleted_media: [media ids], total}. A user's media goes in rounds of 100 (the homeserver's
// own batch) until none is left; a round that deletes nothing new ends it.
boost::asio::awaitable<SResult<nlohmann::json>> admin_delete_media(MatrixClient client, std::string server_name,
                                                                  std::string media_id);
boost::asio::awaitable<SResult<nlohmann::json>> admin_delete_user_media(MatrixClient client, std::string user_id);
boost::asio::awaitable<SResult<nlohmann::json>> admin_delete_old_media(MatrixClient client, std::string server_name,
                                                                      std::int64_t before_ts, std::int64_t size_gt,
                                                                      bool keep_profiles);

// {deleted}: cached remote files last used before `before_ts`.
boost::asio::awaitable<SResult<nlohmann::json>> admin_purge_remote_media(MatrixClient client, std::int64_t before_ts);

// {users: [{user_id, displayname, media_count, media_length}], next_token, total}
boost::asio::awaitable<SResult<nlohmann::json>> admin_media_usage(MatrixClient client, MediaPage page);

// What a deletion would take, counted from the user media listings: {count, total_size}.
// With `before_ts`, only the files a deletion by date would take (last used, or created when
// never used, before it; larger than `size_gt`; neither quarantined nor protected), over every
// user that has media.
struct MediaFilter {
  std::optional<std::int64_t> before_ts;
  std::int64_t size_gt = 0;
};
boost::asio::awaitable<SResult<nlohmann::json>> admin_user_media_summary(MatrixClient client, std::string user_id,
                                                                        MediaFilter filter);
boost::asio::awaitable<SResult<nlohmann::json>> admin_old_media_summary(MatrixClient client, MediaFilter filter);

}  // namespace roomwell::matrix
