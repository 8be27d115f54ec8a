// User directory search and registration with the registration-token step.

#include "request.hpp"
#include "roomwell/matrix/client.hpp"

namespace roomwell::matrix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kRegister = "/_matrix/client/v3/register";
constexpr std::string_view kTokenStage = "m.login.registration_token";
constexpr std::string_view kDummyStage = "m.login.dummy";

bool array_has(const json* array, std::string_view text) {
  if (array == nullptr || !array->is_array()) return false;
  for (const json& item : *array) {
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// The interactive-auth flows an answer advertises: does one of them use `stage`, and is there a
// flow made of the dummy stage alone?
struct Flows {
  bool any_with_token = false;
  bool dummy_only = false;
};

Flows read_flows(const json& body) {
  Flows flows;
  const json* list = member(body, "flows");
  if (list == nullptr || !list->is_array()) return flows;
  for (const json& flow : *list) {
    const json* stages = member(flow, "stages");
    if (array_has(stages, kTokenStage)) flows.any_with_token = true;
    if (stages != nullptr && stages->is_array() && stages->size() == 1 && array_has(stages, kDummyStage)) {
      flows.dummy_only = true;
    }
  }
  return flows;
}

json auth_request(const std::string& username, const std::string& password, json auth) {
  json body = json::object();
  body["username"] = username;
  body["password"] = password;
  body["auth"] = std::move(auth);
  return body;
}

// One registration request. Its status is looked at by the caller: the first answer's never,
// a 401 that asks for one more stage before the check.
Call register_call(json body, const std::vector<std::string>& hide) {
  return Call::post(kRegister, std::move(body)).hiding(hide);
}

// The answer to the last registration step: the new user's id or the error it maps to.
SResult<std::string> finish_registration(const JsonReply& reply) {
  if (auto checked = check_status(reply, "Registration failed"); !checked.ok()) return std::move(checked).error();
  if (string_member(reply.body, "access_token") == nullptr) {
    return ServiceError::matrix_api("No access_token in response");
  }
  const std::string* user_id = string_member(reply.body, "user_id");
  return user_id != nullptr ? *user_id : std::string();
}

}  // namespace

asio::awaitable<SResult<std::vector<UserInfo>>> search_users(MatrixClient client, std::string term) {
  json body = json::object();
  body["search_term"] = std::move(term);
  body["limit"] = 100;
  Call request = Call::post("/_matrix/client/v3/user_directory/search", std::move(body))
                     .with(Auth::Required)
                     .checked("User search failed");
  SResult<JsonReply> reply = co_await call(client, std::move(request));
  if (!reply.ok()) co_return std::move(reply).error();

  std::vector<UserInfo> users;
  const json* results = member(reply->body, "results");
  if (results == nullptr || !results->is_array()) co_return users;
  users.reserve(results->size());
  for (const json& entry : *results) {
    UserInfo user;
    if (const std::string* id = string_member(entry, "user_id")) user.user_id = *id;
    if (const std::string* name = string_member(entry, "display_name")) user.displayname = *name;
    users.push_back(std::move(user));
  }
  co_return users;
}

asio::awaitable<SResult<std::string>> register_user(MatrixClient client, std::string username, std::string password,
                                                    std::string token) {
  // What the homeserver is sent and must not have quoted back in its errors.
  const std::vector<std::string> hide = {password, token};
  json first = json::object();
  first["username"] = username;
  first["password"] = password;
  Call opened_request = register_call(std::move(first), hide);
  SResult<JsonReply> opened = co_await call(client, std::move(opened_request));
  if (!opened.ok()) co_return std::move(opened).error();

  // Only the body of the first answer decides; its status is not looked at.
  if (string_member(opened->body, "access_token") != nullptr) {
    const std::string* user_id = string_member(opened->body, "user_id");
    co_return user_id != nullptr ? *user_id : std::string();
  }
  const std::string* session = string_member(opened->body, "session");
  if (session == nullptr) co_return ServiceError::rpc("No session in registration response");

  // A homeserver with open registration offers the dummy stage alone and no flow with a token.
  const Flows flows = read_flows(opened->body);
  if (!flows.any_with_token && flows.dummy_only) {
    json dummy = json::object();
    dummy["type"] = kDummyStage;
    dummy["session"] = *session;
    json body = auth_request(username, password, std::move(dummy));
    Call open_request = register_call(std::move(body), hide);
    SResult<JsonReply> open = co_await call(client, std::move(open_request));
    if (!open.ok()) co_return std::move(open).error();
    co_return finish_registration(open.value());
  }

  json stage = json::object();
  stage["type"] = kTokenStage;
  stage["token"] = token;  // still needed to hide it in the answers
  stage["session"] = *session;
  json second = auth_request(username, password, std::move(stage));
  Call answered_request = register_call(std::move(second), hide);
  SResult<JsonReply> answered = co_await call(client, std::move(answered_request));
  if (!answered.ok()) co_return std::move(answered).error();

  // The flow [registration_token, dummy]: the token stage is accepted but the dummy stage is
  // still to do. Without it the account would never be created.
  const JsonReply& reply = answered.value();
  const std::string* next_session = string_member(reply.body, "session");
  if (reply.status == 401 && next_session != nullptr && array_has(member(reply.body, "completed"), kTokenStage)) {
    json dummy = json::object();
    dummy["type"] = kDummyStage;
    dummy["session"] = *next_session;
    json third = auth_request(username, password, std::move(dummy));
    Call done_request = register_call(std::move(third), hide);
    SResult<JsonReply> done = co_await call(client, std::move(done_request));
    if (!done.ok()) co_return std::move(done).error();
    co_return finish_registration(done.value());
  }
  co_return finish_registration(reply);
}

}  // namespace roomwell::matrix
