#pragma once
// The one error type of the service operations. Its display text is the only part that leaves
// the process (RPC answers, log lines); callers never branch on the variant.

#include <string>
#include <system_error>

#include "roomwell/common/result.hpp"

namespace roomwell {

class ServiceError {
 public:
  // Declared in this order; the order is part of the type's contract.
  enum class Kind {
    Connection,
    Rpc,
    NotRunning,
    Config,
    MatrixApi,
    UserNotFound,
    RoomNotFound,
    ProfileNotFound,
    Io,
    Json,
    Other,
  };

  ServiceError() = default;

  static ServiceError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static ServiceError rpc(std::string text) { return {Kind::Rpc, std::move(text)}; }
  static ServiceError not_running() { return {Kind::NotRunning, {}}; }
  static ServiceError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static ServiceError matrix_api(std::string text) { return {Kind::MatrixApi, std::move(text)}; }
  static ServiceError user_not_found(std::string text) { return {Kind::UserNotFound, std::move(text)}; }
  static ServiceError room_not_found(std::string text) { return {Kind::RoomNotFound, std::move(text)}; }
  static ServiceError profile_not_found(std::string text) { return {Kind::ProfileNotFound, std::move(text)}; }
  // An operating-system I/O error; its description is formed only when displayed.
  static ServiceError io(std::error_code ec);
  static ServiceError io_errno(int errno_value) { return io(std::error_code(errno_value, std::generic_category())); }
  // An error of the JSON reader or writer, given as that error's own description.
  static ServiceError json(std::string description) { return {Kind::Json, std::move(description)}; }
  static ServiceError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for NotRunning and Io).
  const std::string& payload() const { return text_; }

  // "Connection failed: " + text, "IO error: " + description, ... (fixed prefixes).
  std::string display() const;
  // Variant name and the payload's debug form, e.g. Config("bad \"x\"").
  std::string debug() const;

 private:
  ServiceError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_ = Kind::Other;
  std::string text_;
  std::error_code io_;
};

template <typename T>
using SResult = Result<T, ServiceError>;

}  // namespace roomwell
