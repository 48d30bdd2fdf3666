// The run routes: submitting a run to a named node or a provider pool, its
// events streamed or collected, and cancelling it.
#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvex/base/format.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/blocking_pool.h"
#include "orvex/edge/http_api.h"
#include "orvex/edge/http_replies.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/node_sessions.h"
#include "orvex/edge/stream_relay.h"
#include "orvex/events/bus.h"

namespace orvex::edge {

namespace {

using json = nlohmann::json;

// X-Accel-Buffering set to no asks a buffering proxy such as nginx to pass each event on at once;
// without it events could sit in the proxy until its buffer fills.
const HeaderList kSSEHeaders = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};

// Both onItem hooks below stop on these types, which makes the relay report kTerminal. A run whose
// last event had another type would be ended by the channel closing or the idle time, and then be
// treated as cut short.
bool isTerminal(const std::string& type) { return type == "complete" || type == "error" || type == "cancelled"; }

// A run event as one line of JSON, converted once.
std::string eventJSON(const orvex::RunEvent& ev) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  // Scalar fields holding zero, false or an empty string are printed too, so clients can read them
  // without testing for presence. Names stay as in the proto, run_id rather than runId.
  opts.always_print_primitive_fields = true;
  std::string out;
  // An empty object keeps both the event stream and the collected array valid JSON when one event
  // can't be converted.
  if (!google::protobuf::util::MessageToJsonString(ev, &out, opts).ok()) return "{}";
  return out;
}

// The terminal event the edge adds to a run stream it has to end itself.
orvex::RunEvent edgeEndEvent(const dispatch::RunDispatch& d, const std::string& error) {
  orvex::RunEvent ev;
  ev.set_run_id(d.RunID);
  ev.set_node_id(d.NodeID);
  ev.set_type("error");
  ev.set_error(error);
  ev.set_timestamp(base::UnixNanos());
  return ev;
}

// An absent key and a null both give nullopt without an error. A wrong type also gives nullopt but
// records a message, and only the first is kept: {"node": 5, "target": 7} reports "node must be a
// string". This lets callers read all fields in a row and test err once.
std::optional<std::string> optString(const json& body, const char* key, std::string& err) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string()) {
    if (err.empty()) err = fmt::format("{} must be a string", key);
    return std::nullopt;
  }
  return body[key].get<std::string>();
}

std::optional<int64_t> optInt(const json& body, const char* key, std::string& err) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  // A number written with a fraction, such as 30.0, is parsed as floating point and so is refused,
  // even though its value is whole.
  if (!body[key].is_number_integer()) {
    if (err.empty()) err = fmt::format("{} must be an integer", key);
    return std::nullopt;
  }
  return body[key].get<int64_t>();
}

std::optional<bool> optBool(const json& body, const char* key, std::string& err) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_boolean()) {
    if (err.empty()) err = fmt::format("{} must be true or false", key);
    return std::nullopt;
  }
  return body[key].get<bool>();
}

// The default is in effect the text for kClosed: the hooks below deal with kTerminal and kGone
// without asking for one.
const char* endText(RelayEnd why) {
  switch (why) {
    case RelayEnd::kStopped:
      return "the edge is shutting down";
    case RelayEnd::kTimeout:
      return "the run did not end in time";
    default:
      return "the run's events ended early";
  }
}

}  // namespace

// Validates the whole body first, then hands the request to the dispatch service and returns; the
// reply comes from the callback. That is an error, a 202 for a run nobody will follow, or the
// output of relayRunEvents.
void HttpApi::handleRunSubmit(const Exchange& ex, const Params&) {
  auto parsed = parseBody(ex);
  if (!parsed) return;
  const json& body = *parsed;
  dispatch::SubmitRunRequest r;
  std::string err;
  r.NodeRef = optString(body, "node", err).value_or("");
  r.RunID = optString(body, "run_id", err).value_or("");
  r.ModelGroupKey = optString(body, "model_group_key", err).value_or("");
  r.Adapter = optString(body, "adapter", err).value_or("");
  r.Target = optString(body, "target", err).value_or("");
  r.SessionID = optString(body, "session_id", err).value_or("");
  r.Workspace = optString(body, "workspace", err).value_or("");
  r.Prompt = optString(body, "prompt", err).value_or("");
  r.ContextClass = optString(body, "context_class", err).value_or("");
  r.Background = optBool(body, "background", err).value_or(false);
  r.TimeoutSec = optInt(body, "timeout_sec", err).value_or(0);
  r.MaxQueue = optInt(body, "max_queue", err).value_or(0);
  r.QueueTimeoutMS = optInt(body, "queue_timeout_ms", err).value_or(0);
  r.EstimatedInputTokens = optInt(body, "estimated_input_tokens", err).value_or(0);
  r.ProviderPool = optBool(body, "provider_pool", err).value_or(false);
  const bool stream = optBool(body, "stream", err).value_or(false);
  // Zero passes, since it is also what an absent field becomes. The err.empty() test keeps an
  // earlier type error from being overwritten.
  if (err.empty() && (r.TimeoutSec < 0 || r.MaxQueue < 0 || r.QueueTimeoutMS < 0 || r.EstimatedInputTokens < 0)) {
    err = "timeout_sec, max_queue, queue_timeout_ms and estimated_input_tokens must not be negative";
  }
  if (err.empty() && body.contains("input") && !body["input"].is_null()) {
    if (!body["input"].is_object()) {
      err = "input must be an object";
    } else {
      r.Input = body["input"].get<dispatch::RunInput>();
    }
  }
  if (err.empty() && body.contains("metadata") && !body["metadata"].is_null()) {
    if (!body["metadata"].is_object()) {
      err = "metadata must be an object of strings";
    } else {
      dispatch::StringMap m;
      for (const auto& [k, v] : body["metadata"].items()) {
        if (!v.is_string()) {
          err = fmt::format("metadata.{} must be a string", k);
          break;
        }
        m[k] = v.get<std::string>();
      }
      // After a bad value this map is only partly filled, but err is set by then and the request
      // is refused below before it can be used.
      r.Metadata = std::move(m);
    }
  }
  if (!err.empty()) {
    ReplyError(ex, 400, err, "invalid_request_error");
    return;
  }
  if (r.ProviderPool && r.ModelGroupKey.empty()) {
    ReplyError(ex, 400, "model_group_key is required for a provider-pool run", "invalid_request_error");
    return;
  }
  auto cfg = config();
  const std::string owner = cfg ? callerKey(ex->Request(), *cfg).value_or("") : "";
  // Copied out because r is moved into the submit call while the callback still needs both values.
  const bool pool = r.ProviderPool;
  const std::string nodeRef = r.NodeRef;
  service_->SubmitRunAsync(
      ex->Context(), std::move(r), submitExecutor(),
      [this, ex, stream, owner, pool, nodeRef](base::Result<std::shared_ptr<dispatch::RunResult>> run) {
        if (!run.ok()) {
          // A node the configuration names but that has no link now is
          // offline (503), not unknown (404).
          if (MapSubmitError(run.error()).status == 404 && !nodeRef.empty() && sessions_) {
            if (auto st = sessions_->FindNodeState(nodeRef); st && !st->connected) {
              // This branch returns before replySubmitError, which is otherwise asked to count the
              // outcome, so a pool run has to be counted here.
              if (pool) metrics_->QueueOutcome(dispatch::queueOutcomeOf(run.error()));
              ReplyError(ex, 503, fmt::format("node {} is offline", base::Quote(st->nodeID)), "service_unavailable");
              return;
            }
          }
          replySubmitError(ex, run.error(), /*countOutcome=*/pool);
          return;
        }
        std::shared_ptr<dispatch::RunResult> handle = *run;
        const dispatch::RunDispatch d = handle->Dispatch();
        if (pool) metrics_->QueueOutcome(d.QueueReason);
        // Recorded before any reply, so a client that cancels as soon as it learns the run id is
        // already known as the owner in handleRunCancel.
        rememberRun(d.RunID, d.NodeID, owner);
        // Background wins over stream: a request with both set gets the 202 JSON reply, and the
        // handle is closed because its events won't be read here.
        if (d.Background || !handle->Stream().Events) {
          handle->Close();
          ReplyJSON(ex, {{"run_id", d.RunID}, {"dispatch", DispatchJSON(d)}, {"status", "accepted"}}, 202);
          return;
        }
        relayRunEvents(ex, handle, d, stream);
      });
}

// Sets up one of two pairs of hooks and starts the relay with it. The hooks hold the run handle,
// so it lives as long as the relay needs it, and each onEnd closes it before anything else.
void HttpApi::relayRunEvents(const Exchange& ex, std::shared_ptr<dispatch::RunResult> run,
                             const dispatch::RunDispatch& d, bool stream) {
  RelayHooks<events::RunEventPtr> hooks;
  if (stream) {
    // The 200 is settled before the first event arrives, so a later failure can't change the
    // status and has to be told as an event.
    ex->StartStream(200, "text/event-stream", kSSEHeaders);
    hooks.onItem = [ex](const events::RunEventPtr& ev) {
      ex->Write("data: " + eventJSON(*ev) + "\n\n");
      if (!isTerminal(ev->type())) return false;
      ex->End();
      return true;
    };
    hooks.onEnd = [this, ex, run, d](RelayEnd why) {
      run->Close();
      if (why == RelayEnd::kTerminal) return;
      // On every ending but a terminal event the node may still be working on the run, so it is
      // cancelled. This comes before the kGone return, as a departed client is one of those cases.
      cancelOnNode(d);
      if (why == RelayEnd::kGone) return;
      // The stream always ends with a terminal event.
      ex->Write("data: " + eventJSON(edgeEndEvent(d, endText(why))) + "\n\n");
      ex->End();
    };
  } else {
    struct collected {
      std::string output;
      std::string events = "[";
      std::optional<orvex::RunEvent> last;
      bool tooLarge = false;
    };
    // Shared because both hooks work on the same state: onItem fills it and onEnd turns it into
    // the reply.
    auto c = std::make_shared<collected>();
    const size_t maxBytes = opts_.limits.maxBodyBytes;
    hooks.onItem = [c, maxBytes](const events::RunEventPtr& ev) {
      c->output += ev->delta();
      // The text starts as "[", so a size above 1 means an event is already there and a comma is
      // due. The closing bracket is added only in onEnd.
      if (c->events.size() > 1) c->events += ',';
      c->events += eventJSON(*ev);
      // Both buffers count, so delta text weighs twice: once in output and once inside its event.
      // With a limit of 1000, 300 and 700 bytes pass while 300 and 701 end the relay. The test
      // comes before the terminal check, so a last event that overflows also leaves last unset.
      if (c->output.size() + c->events.size() > maxBytes) {
        c->tooLarge = true;
        return true;
      }
      if (!isTerminal(ev->type())) return false;
      c->last = *ev;
      return true;
    };
    hooks.onEnd = [this, ex, run, d, c, maxBytes](RelayEnd why) {
      run->Close();
      // Stopping for size also reports kTerminal, because onItem returned true; last is set only
      // by a real terminal event and tells the two apart.
      if (why == RelayEnd::kTerminal && c->last) {
        c->events += ']';
        json out{{"run_id", d.RunID},         {"dispatch", DispatchJSON(d)},   {"status", c->last->type()},
                 {"output", c->output},       {"error", c->last->error()},
                 {"events", json::parse(c->events, nullptr, false)}};
        if (c->last->has_usage()) out["usage"] = ProtoJSON(c->last->usage());
        ReplyJSON(ex, out);
        return;
      }
      cancelOnNode(d);
      // Tested before the reasons, since why is kTerminal here. For kGone no branch matches and
      // nothing is replied.
      if (c->tooLarge) {
        ReplyError(ex, 502, fmt::format("the run's events are larger than {} bytes; use stream", maxBytes),
                   "upstream_error");
      } else if (why == RelayEnd::kStopped) {
        ReplyError(ex, 503, endText(why), "server_shutdown");
      } else if (why == RelayEnd::kTimeout) {
        ReplyError(ex, 504, endText(why), "timeout_error");
      } else if (why == RelayEnd::kClosed) {
        ReplyError(ex, 502, endText(why), "upstream_error");
      }
    };
  }
  // The timeout bounds the silence between events, not the whole run, because the relay restarts
  // its count at each item. Zero or less turns the idle check off.
  StreamRelay<events::RunEventPtr>::Start(ex, run->Stream().Events, run->WaitTimeout(), std::move(hooks));
}

void HttpApi::handleRunCancel(const Exchange& ex, const Params& p) {
  // An empty body is accepted because the run id comes from the path and the other fields are
  // optional.
  auto parsed = parseBody(ex, /*emptyIsObject=*/true);
  if (!parsed) return;
  const json& body = *parsed;
  std::string err;
  dispatch::CancelRunRequest c;
  c.RunID = p[0];
  auto node = optString(body, "node", err);
  c.Adapter = optString(body, "adapter", err).value_or("");
  c.Target = optString(body, "target", err).value_or("");
  c.SessionID = optString(body, "session_id", err).value_or("");
  if (!err.empty()) {
    ReplyError(ex, 400, err, "invalid_request_error");
    return;
  }
  auto cfg = config();
  const bool keyed = cfg && !cfg->http.apiKeys.empty();
  const auto known = findRun(c.RunID);
  if (keyed) {
    // With API keys only the key that submitted a run may cancel it.
    const std::string key = callerKey(ex->Request(), *cfg).value_or("");
    // An unknown run and another key's run get the same 404, so the reply doesn't reveal that the
    // run exists.
    if (!known || !ownsRun(*known, key)) {
      ReplyError(ex, 404, fmt::format("run {} not found", base::Quote(c.RunID)), "not_found_error");
      return;
    }
  }
  // A node given in the body wins, even an empty string; otherwise the node remembered at
  // submission is used. Without API keys a run unknown here can still be cancelled by naming its
  // node.
  c.NodeRef = node.value_or(known ? known->nodeID : "");
  auto entry = service_->ResolveNode(c.NodeRef);
  if (!entry.ok()) {
    ReplyError(ex, 404, entry.error().Message(), "not_found_error");
    return;
  }
  blocking(ex, [ex, c, e = *entry] {
    const orvex::CancelRequest msg = dispatch::BuildCancelRunRequest(c);
    if (auto st = dispatch::sendToNode(e, msg); !st.ok()) {
      ReplyError(ex, 502, st.error().Message(), "upstream_error");
      return;
    }
    // Says only that the message was sent. Whether the run stopped shows in its own events.
    ReplyJSON(ex, {{"run_id", c.RunID}, {"node_id", e->NodeID}, {"status", "cancel_sent"}});
  });
}

}  // namespace orvex::edge
