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
  bool streamed = false;  // ok, and the answer so far (all but its closing brace) is in the text
};

CallEnd failed(int code, std::string message, json id) {
  CallEnd end;
  end.id = std::move(id);
  end.error_code = code;
  end.error_message = std::move(message);
  return end;
}

using EnvelopeReader = Result<Envelope, std::string> (*)(std::string_view body);

// The start of a success answer, before the result's text.
void begin_success(std::string& text, const json& id) {
  text += "{\"id\":";
  append_json_text(text, id);
  text += ",\"jsonrpc\":\"2.0\",\"result\":";
}

// `streamed` null: every method's result comes back as a value (the reference path). Else a
// method with a text form writes its answer straight into *streamed, so a large listing is held
// once, as text.
asio::awaitable<CallEnd> run_call(std::shared_ptr<ServiceState> state, HeaderList headers, std::string body,
                                  EnvelopeReader read_envelope, const CallContext& context = {},
                                  std::string* streamed = nullptr, std::optional<PeerCredentials> peer = std::nullopt) {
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
    // The base methods' readers take it as a flag; the later parts check it in their own words.
    if (is_base_method(*entry) && takes_dry_run(*entry)) {
      const json* dry_run = find_member(envelope->params, catalogue::kDryRun.name);
      if (dry_run != nullptr && !dry_run->is_boolean() && !dry_run->is_null()) {
        co_return failed(kInvalidParams, "Invalid params: invalid type: " + describe_found(*dry_run) + ", expected a boolean",
                         std::move(id));
      }
    }
    // The call keeps the profile table it starts with, whatever a reload does meanwhile.
    ServiceState call = state->pinned();
    // An audited method always takes the road that records it.
    const bool audited = entry->effect == Effect::Changes && call.audit != nullptr;
    if (streamed != nullptr && entry->text != nullptr && !audited) {
      begin_success(*streamed, id);
      auto written = co_await entry->text(call, std::move(envelope->params), context, *streamed);
      if (!written.ok()) {
        std::string().swap(*streamed);
        auto& error = written.error();
        co_return failed(error.code, std::move(error.message), std::move(id));
      }
      CallEnd end;
      end.ok = true;
      end.streamed = true;
      co_return end;
    }
    MethodOutcome outcome = MethodError{kInternalError, std::string()};
    if (audited) {
      auto recorded = co_await run_audited(call, *entry, headers, peer, std::move(envelope->params));
      outcome = std::move(recorded);
    } else {
      auto direct = co_await entry->method(call, std::move(envelope->params));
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
    if (streamed != nullptr) std::string().swap(*streamed);
    failure = strip_json_tag(e.what());
  } catch (...) {
    if (streamed != nullptr) std::string().swap(*streamed);
    failure = "unexpected failure while handling the request";
  }
  co_return failed(kInternalError, std::move(failure), std::move(id));
}

}  // namespace

asio::awaitable<json> handle_rpc(std::shared_ptr<ServiceState> state, HeaderList headers, std::string body) {
  CallEnd end =
      co_await run_call(std::move(state), std::move(headers), std::move(body), &parse_envelope_full);
  if (!end.ok) co_return error_response(end.error_code, std::move(end.error_message), std::move(end.id));
  co_return success_response(std::move(end.result), std::move(end.id));
}

asio::awaitable<std::string> handle_rpc_text(std::shared_ptr<ServiceState> state, HeaderList headers,
                                             std::string body, std::function<bool()> client_gone,
                                             std::optional<PeerCredentials> peer) {
  CallContext context{std::move(client_gone)};
  // Members in the order a dumped response object has them (sorted by name).
  std::string text;
  CallEnd end = co_await run_call(std::move(state), std::move(headers), std::move(body), &parse_envelope, context,
                                  &text, peer);
  if (end.streamed) {
    text += '}';
    co_return text;
  }
  text.clear();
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
    begin_success(text, end.id);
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
