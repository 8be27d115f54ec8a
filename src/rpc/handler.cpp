#include "roomwell/rpc/handler.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "audit_hook.hpp"
#include "envelope.hpp"
#include "json_text.hpp"
#include "methods.hpp"
#include "params.hpp"
#include "reference.hpp"
#include "roomwell/common/text.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::rpc {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

// {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}; no data member, ever.
json error_response(int code, std::string message, json id) {
  json error(json::value_t::object);
  error["code"] = code;
  error["message"] = std::move(message);
  json out(json::value_t::object);
  out["error"] = std::move(error);
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  return out;
}

json success_response(json result, json id) {
  json out(json::value_t::object);
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

void log_request(const HeaderList& headers) {
  const auto fields = request_fields(read_request_context(headers));
  logging::emit(logging::Level::Debug, logging::targets::kRpcHandler, "RPC request", fields);
}

// How a call ended, before it is put into a response object or its text.
struct CallEnd {
  json id;
  bool ok = false;
  json result;  // when ok
  int error_code = 0;
  std::string error_message;
};

CallEnd failed(int code, std::string message, json id) {
  CallEnd end;
  end.id = std::move(id);
  end.error_code = code;
  end.error_message = std::move(message);
  return end;
}

using EnvelopeReader = Result<Envelope, std::string> (*)(std::string_view body);

asio::awaitable<CallEnd> run_call(std::shared_ptr<ServiceState> state, HeaderList headers, std::string body,
                                  EnvelopeReader read_envelope, std::optional<PeerCredentials> peer) {
  json id;
  std::string failure;
  try {
    // The request context feeds only this event, so it is not even read when nobody listens.
    if (logging::enabled(logging::Level::Debug, logging::targets::kRpcHandler)) log_request(headers);

    auto envelope = read_envelope(body);
    if (!envelope.ok()) co_return failed(kParseError, "Parse error: " + envelope.error(), json());
    id = std::move(envelope->id);

    static const std::string kNoName;
    const std::string& name =
        envelope->method.is_string() ? envelope->method.get_ref<const std::string&>() : kNoName;
    const MethodEntry* entry = find_entry(name);
    if (entry == nullptr) co_return failed(kMethodNotFound, "Method not found: " + name, std::move(id));

    // A dry run asked for in a form the method would not read as one must not become the real call.
    if (takes_dry_run(*entry)) {
      const json* dry_run = find_member(envelope->params, catalogue::kDryRun.name);
      if (dry_run != nullptr && !dry_run->is_boolean() && !dry_run->is_null()) {
        co_return failed(kInvalidParams, "Invalid params: invalid type: " + describe_found(*dry_run) + ", expected a boolean",
                         std::move(id));
      }
    }
    MethodOutcome outcome = MethodError{kInternalError, std::string()};
    if (entry->effect == Effect::Changes && state->audit) {
      auto audited = co_await run_audited(*state, *entry, headers, peer, std::move(envelope->params));
      outcome = std::move(audited);
    } else {
      auto direct = co_await entry->method(*state, std::move(envelope->params));
      outcome = std::move(direct);
    }
    if (!outcome.ok()) {
      auto& error = outcome.error();
      co_return failed(error.code, std::move(error.message), std::move(id));
    }
    CallEnd end;
    end.id = std::move(id);
    end.ok = true;
    end.result = std::move(*outcome);
    co_return end;
  } catch (const std::exception& e) {
    failure = strip_json_tag(e.what());
  } catch (...) {
    failure = "unexpected failure while handling the request";
  }
  co_return failed(kInternalError, std::move(failure), std::move(id));
}

}  // namespace

asio::awaitable<json> handle_rpc(std::shared_ptr<ServiceState> state, HeaderList headers, std::string body) {
  CallEnd end =
      co_await run_call(std::move(state), std::move(headers), std::move(body), &parse_envelope_full, std::nullopt);
  if (!end.ok) co_return error_response(end.error_code, std::move(end.error_message), std::move(end.id));
  co_return success_response(std::move(end.result), std::move(end.id));
}

asio::awaitable<std::string> handle_rpc_text(std::shared_ptr<ServiceState> state, HeaderList headers,
                                             std::string body, std::optional<PeerCredentials> peer) {
  CallEnd end = co_await run_call(std::move(state), std::move(headers), std::move(body), &parse_envelope, peer);
  // Members in the order a dumped response object has them (sorted by name).
  std::string text;
  text.reserve(64);
  if (!end.ok) {
    text += "{\"error\":{\"code\":";
    text += std::to_string(end.error_code);
    text += ",\"message\":";
    append_json_string(text, end.error_message);
    text += "},\"id\":";
    append_json_text(text, end.id);
    text += ",\"jsonrpc\":\"2.0\"}";
  } else {
    text += "{\"id\":";
    append_json_text(text, end.id);
    text += ",\"jsonrpc\":\"2.0\",\"result\":";
    append_json_text(text, end.result);
    text += '}';
  }
  co_return text;
}

std::string reference_text(const json& answer) { return answer.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<std::string> profile_names(const ServiceState& state) {
  std::vector<std::string> names;
  names.reserve(state.profiles.size());
  for (const auto& entry : state.profiles) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace roomwell::rpc
