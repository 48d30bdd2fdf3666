/*
 * Turns results and failures into what a client is sent. JSON values become text through DumpJSON
 * before the exchange takes them, while error replies send the text ErrorJSON has already built.
 * Protobuf messages and dispatch records are first converted to JSON values, and a failed
 * submission is first mapped to a status, type and outcome. Nothing here keeps state between
 * calls.
 */
#include "orvex/edge/http_replies.h"

#include <google/protobuf/util/json_util.h>

#include "orvex/config/secrets.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/openai_request.h"

namespace orvex::edge {

using json = nlohmann::json;

std::string DumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void ReplyJSON(const std::shared_ptr<HttpExchange>& ex, const json& body, int status, HeaderList headers) {
  ex->Reply(status, "application/json", DumpJSON(body), std::move(headers));
}

void ReplyError(const std::shared_ptr<HttpExchange>& ex, int status, std::string_view message, std::string_view type,
                HeaderList headers) {
  ex->Reply(status, "application/json", ErrorJSON(message, type), std::move(headers));
}

json ProtoJSON(const google::protobuf::Message& m) {
  // Whatever a message holds, its secret fields never leave redacted.
  std::unique_ptr<google::protobuf::Message> copy(m.New());
  // Redaction edits the message in place, so it works on a copy and the caller's m keeps its
  // values.
  copy->CopyFrom(m);
  config::RedactSecrets(copy.get());
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_primitive_fields = true;
  std::string out;
  // A failed conversion yields {}, so callers get no error. In the text, 64-bit integers are
  // quoted strings, as protobuf's JSON mapping has it.
  if (!google::protobuf::util::MessageToJsonString(*copy, &out, opts).ok()) return json::object();
  return json::parse(out, nullptr, false);
}

json DispatchJSON(const dispatch::RunDispatch& d) {
  return json{{"run_id", d.RunID},
              {"node_id", d.NodeID},
              {"node_label", d.NodeLabel},
              {"model_group_key", d.ModelGroupKey},
              {"adapter", d.Adapter},
              {"target", d.Target},
              {"session_id", d.SessionID},
              {"background", d.Background},
              {"timeout_sec", d.TimeoutSec},
              {"estimated_input_tokens", d.EstimatedInputTokens},
              {"context_class", d.ContextClass},
              {"provider_id", d.ProviderID},
              {"provider_type", d.ProviderType},
              {"execution_path", d.ExecutionPath},
              {"queue_reason", d.QueueReason}};
}

// Known error values are tested before any message text, so rewording their messages cannot change
// their status.
MappedError MapSubmitError(const base::Error& err) {
  if (base::Is(err, dispatch::errQueueFull)) return {429, "rate_limit_error", "queue_full"};
  if (base::Is(err, dispatch::errQueueTimeout)) return {503, "service_unavailable", "queue_timeout"};
  if (base::Is(err, dispatch::ErrRunInFlight)) return {409, "conflict_error", "error"};
  if (base::Is(err, dispatch::ErrSubmissionDropped)) return {503, "server_busy", "error"};
  if (base::Is(err, base::ErrCanceled())) return {499, "cancelled", "cancelled"};
  if (base::Is(err, ErrRunPathUnsupported)) return {400, "invalid_request_error", "error"};
  const std::string& m = err.Message();
  // Tested before the "not found" search: "no connected nodes support x: not found" gives 503, not
  // 404.
  if (m.starts_with("no connected nodes support") || m == "no nodes connected") {
    return {503, "service_unavailable", "no_provider"};
  }
  if (m.find("not found") != std::string::npos) return {404, "not_found_error", "error"};
  // Whatever matched nothing above is reported as an upstream failure.
  return {502, "upstream_error", "error"};
}

}  // namespace orvex::edge
