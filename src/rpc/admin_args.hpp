#pragma once
// Reading the params of an admin-only method, in the order its answers must come: a missing or
// mistyped parameter first (-32602), then the profile's admin mode (-32000, nothing sent), then
// the form of ids and ranges (-32602), all before the first request. Params come by name or, as
// an array, by position in the catalogue's order. Private to the rpc library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "methods.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::rpc {

class AdminArgs {
 public:
  AdminArgs(const nlohmann::json& params, std::span<const catalogue::Param> list);

  // The params by name, whatever form they came in (for the profile and the dry-run flag).
  const nlohmann::json& named() const { return named_; }
  bool has(const catalogue::Param& p) const;

  // Absent: none (a required one is refused as missing). Another type: refused.
  std::optional<std::string> text(const catalogue::Param& p);
  std::optional<bool> boolean(const catalogue::Param& p);
  std::optional<std::int64_t> integer(const catalogue::Param& p);
  // An integer or null: absent is none, null is a null value.
  std::optional<nlohmann::json> integer_or_null(const catalogue::Param& p);
  // A non-empty array of texts.
  std::optional<std::vector<std::string>> texts(const catalogue::Param& p);
  // `dry_run` read as a boolean.
  bool dry_run();

  // The checks of form, reported after the admin-mode check.
  void check(bool ok, std::string message);
  void check_user_id(const std::optional<std::string>& value, std::string_view name);
  void check_room_id(const std::optional<std::string>& value, std::string_view name);
  void check_range(const std::optional<std::int64_t>& value, std::string_view name, std::int64_t min,
                   std::int64_t max);

  // The first fault of form or type, else the admin-mode refusal, else the first fault of value;
  // none when the call may go on.
  std::optional<MethodError> verdict(const ServiceState& state) const;

 private:
  const nlohmann::json* value_of(const catalogue::Param& p);
  void type_fault(const catalogue::Param& p, const nlohmann::json& found, std::string_view expected);

  nlohmann::json named_ = nlohmann::json::object();
  std::optional<MethodError> shape_fault_;
  std::optional<MethodError> value_fault_;
};

// The client for the call once `args` has read every param: the verdict's refusal if there is
// one, else the profile's client (admin_mode_client). Nothing is sent before both have passed.
boost::asio::awaitable<Result<matrix::MatrixClient, MethodError>> admin_client(ServiceState& state,
                                                                              const AdminArgs& args);

// An mxc URI split into its server name and media id; none when it is not one.
struct MediaRef {
  std::string server_name;
  std::string media_id;
};
std::optional<MediaRef> parse_mxc(std::string_view uri);
// A media id: letters, digits, '_' and '-', at most 255 bytes.
bool is_media_id(std::string_view id);

// The result, or the failure as -32000.
MethodOutcome json_or_failure(SResult<nlohmann::json> outcome);

}  // namespace roomwell::rpc
