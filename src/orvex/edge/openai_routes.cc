// The OpenAI-compatible routes: the model list and the completions, on the
// tunnel path (the model server's own answer relayed as it comes) or the run
// path (a run's events shaped as completion objects).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvex/base/format.h"
#include "orvex/config/adapter_type.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/blocking_pool.h"
#include "orvex/edge/http_api.h"
#include "orvex/edge/http_replies.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/openai_request.h"
#include "orvex/edge/openai_response.h"
#include "orvex/edge/stream_relay.h"
#include "orvex/events/bus.h"

namespace orvex::edge {

namespace {

using json = nlohmann::json;

// Time-out of the runs and tunnels made for OpenAI-style requests.
constexpr int64_t kCompletionTimeoutSec = 300;

// The second header asks a reverse proxy that honours it not to buffer the stream, so that each
// event reaches the client as it is written. Only the run path uses these; a tunnel passes on the
// headers its node sent.
const HeaderList kSSEHeaders = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};

// Headers that describe one connection or its framing, not the answer. The edge frames the relayed
// body anew, so an upstream Content-Length or Transfer-Encoding would contradict what it sends.
// Names are compared in lower case because HTTP header names ignore case.
bool hopByHop(const std::string& name) {
  const std::string n = config::ToLower(name);
  return n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "keep-alive" ||
         n == "upgrade" || n == "trailer" || n == "te" || n == "proxy-connection";
}

// Must agree with the types for which CompletionShaper::EventText writes [DONE]: the streaming
// hook ends the response right after the text of such an event.
bool isTerminal(const std::string& type) { return type == "complete" || type == "error" || type == "cancelled"; }

json modelJSON(const config::ModelCatalogEntry& m, const EdgeConfig& cfg, int64_t created) {
  json e{{"id", m.ID}, {"object", "model"}, {"created", created}, {"owned_by", cfg.edgeID}};
  // An empty name or a limit of 0 counts as not configured and is left out, rather than shown to
  // clients as a real value.
  if (!m.DisplayName.empty()) e["display_name"] = m.DisplayName;
  if (m.ContextWindowTokens > 0) e["context_window_tokens"] = m.ContextWindowTokens;
  if (m.DefaultMaxTokens > 0) e["default_max_tokens"] = m.DefaultMaxTokens;
  return e;
}

// The text of a message's content, which is either a string or an array of typed parts. Text parts
// are joined with nothing between them and other parts are skipped: text "a", an image, text "b"
// gives "ab". Content of another kind, such as null, gives "".
std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// The prompt a run-path adapter gets: the last user message (chat) or the
// prompt (completions).
std::string promptOf(const json& body, bool chat) {
  if (!chat) {
    if (body.contains("prompt") && body["prompt"].is_string()) return body["prompt"].get<std::string>();
    // Only the first string of an array is used: ["a", "b"] gives "a". An array of token numbers
    // gives "".
    if (body.contains("prompt") && body["prompt"].is_array() && !body["prompt"].empty() &&
        body["prompt"][0].is_string()) {
      return body["prompt"][0].get<std::string>();
    }
    return "";
  }
  std::string out;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      // Each user message overwrites the one before, so the last one wins, even when it holds no
      // text and leaves the prompt empty.
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content")) out = contentText(m["content"]);
    }
  }
  return out;
}

// The kind of the run providers (cli, ollama, mock) serving a catalog model,
// for the errors of the fields they refuse; "run" when none is configured.
std::string runKindFor(const EdgeConfig& cfg, const config::ModelCatalogEntry& entry) {
  if (!entry.Providers) return "run";
  for (const auto& n : cfg.nodes) {
    if (!n.record) continue;
    for (const auto& p : n.record->Providers) {
      if (!entry.Providers->contains(p.ID)) continue;
      const config::AdapterType* type = config::AdapterTypeForProvider(p.Type);
      // Tunnel providers are passed over because they never refuse fields on the run path. A type
      // with no known adapter is not passed over: its normalized name is returned.
      if (type != nullptr && type->kind == config::AdapterKind::kTunnel) continue;
      return config::NormalizeProviderType(p.Type);
    }
  }
  return "run";
}

// What a tunnel's relay knows of its response (strand only).
struct tunnelRelayState {
  // Set once the status line and headers are handed over; from then on a failure can no longer be
  // told with an HTTP status.
  bool started = false;
  // Whether the body is an event stream, and so has room for an error event of the edge's own.
  bool sse = false;
};

}  // namespace

// Before a configuration is there the list is empty, not an error. The local cfg keeps one
// configuration alive for the whole loop.
void HttpApi::handleModels(const Exchange& ex, const Params&) {
  auto cfg = config();
  json data = json::array();
  if (cfg) {
    for (const auto& m : cfg->catalog) data.push_back(modelJSON(m, *cfg, started_));
  }
  ReplyJSON(ex, {{"object", "list"}, {"data", data}});
}

void HttpApi::handleModel(const Exchange& ex, const Params& p) {
  auto cfg = config();
  if (cfg) {
    for (const auto& m : cfg->catalog) {
      if (m.ID == p[0]) {
        ReplyJSON(ex, modelJSON(m, *cfg, started_));
        return;
      }
    }
  }
  ReplyJSON(ex,
            {{"error",
              {{"message", fmt::format("model {} not found", base::Quote(p[0]))},
               {"type", "not_found_error"},
               {"code", "model_not_found"}}}},
            404);
}

// Checks the request, then describes it both ways, as a run (PrepareRun) and as a tunnel
// (BuildBody), because the kind of provider is known only when the dispatch picks one. The
// callback then relays whichever handle it gets.
void HttpApi::handleCompletion(const Exchange& ex, bool chat) {
  auto parsed = parseBody(ex);
  if (!parsed) return;
  // Shared with the run-path hook below, which reads it only if a run
  // provider is chosen: a tunnel relays the client's own text and needs
  // neither the prompt nor the run's input.
  auto shared = std::make_shared<json>(std::move(*parsed));
  json& body = *shared;
  if (auto bad = ValidateCompletionRequest(body, chat); !bad.ok()) {
    ReplyError(ex, 400, bad.error().Message(), "invalid_request_error");
    return;
  }
  // Relies on the validation above: get throws when the model is not a string.
  const std::string model = body["model"].get<std::string>();
  const bool stream = body.value("stream", false);
  auto cfg = config();
  // Points into cfg's catalog, so it lives only as long as cfg does. PrepareRun runs later and
  // captures both for that reason.
  const config::ModelCatalogEntry* entry = nullptr;
  if (cfg) {
    for (const auto& m : cfg->catalog) {
      if (m.ID == model) entry = &m;
    }
  }
  if (entry == nullptr) {
    ReplyJSON(ex,
              {{"error",
                {{"message", fmt::format("model {} not found", base::Quote(model))},
                 {"type", "not_found_error"},
                 {"code", "model_not_found"}}}},
              404);
    return;
  }
  auto limits = ApplyTokenLimits(body, *entry);
  if (!limits.ok()) {
    ReplyError(ex, 400, limits.error().Message(), "invalid_request_error");
    return;
  }

  dispatch::ProviderPoolDispatchRequest pr;
  pr.Run.ModelGroupKey = model;
  pr.Run.ProviderPool = true;
  pr.Run.Target = model;
  pr.Run.TimeoutSec = kCompletionTimeoutSec;
  // A rough estimate of one token per four bytes of the raw body, JSON syntax included: 8000 bytes
  // count as 2000 tokens.
  pr.Run.EstimatedInputTokens = static_cast<int64_t>(ex->Request().body.size() / 4);
  // A run-path provider refuses what it cannot honour, naming the field,
  // and gets the prompt and the fields it understands.
  pr.PrepareRun = [body = std::shared_ptr<const json>(shared), chat, cfg, entry, model,
                   maxTokens = limits->value](dispatch::SubmitRunRequest r) -> base::Result<dispatch::SubmitRunRequest> {
    if (auto st = CheckRunPathFields(*body, runKindFor(*cfg, *entry), chat); !st.ok()) return st.error();
    r.Prompt = promptOf(*body, chat);
    dispatch::RunInput input;
    input["prompt"] = r.Prompt;
    // The prompt holds just the last user message, so a chat's whole conversation goes along for
    // adapters that can use it.
    if (chat && body->contains("messages")) input["messages"] = body->at("messages");
    input["model"] = model;
    // Copied only when the client sent them, so that a field left out stays out of the run's
    // input.
    for (const char* k : {"temperature", "top_p", "stop"}) {
      if (body->contains(k)) input[k] = body->at(k);
    }
    // 0 stands for no limit to apply, and is not passed on as a limit of zero tokens.
    if (maxTokens > 0) input["max_tokens"] = maxTokens;
    r.Input = std::move(input);
    return r;
  };
  pr.Tunnel.Method = "POST";
  pr.Tunnel.Path = ex->Request().path;
  // Only these two headers are set here; the client's own, its Authorization among them, are not
  // copied.
  pr.Tunnel.Headers = dispatch::StringMap{{"Content-Type", "application/json"},
                                          {"Accept", stream ? "text/event-stream" : "application/json"}};
  pr.Tunnel.Stream = stream;
  pr.Tunnel.TimeoutSec = kCompletionTimeoutSec;
  // The client's own text goes upstream: only the model name and the
  // applied token limit change.
  pr.Tunnel.BuildBody = [ex, tokens = *limits](const std::string& target) -> base::Result<std::string> {
    // Built for the target it is given, since the upstream model name can differ from the one the
    // client asked for. The captured ex keeps the request body alive until then.
    BodyEdits e;
    e.model = target;
    e.tokens = tokens;
    return RewriteRequestBody(ex->Request().body, e);
  };

  // While the request waits in the model queue no thread waits for it; its
  // context leaves the queue when the client goes.
  auto metrics = metrics_;
  service_->SubmitProviderPoolAsync(
      ex->Context(), std::move(pr), submitExecutor(),
      [this, ex, metrics, chat, stream, model](base::Result<dispatch::ProviderPoolDispatchResult> out) {
        if (!out.ok()) {
          replySubmitError(ex, out.error(), /*countOutcome=*/true);
          return;
        }
        metrics->QueueOutcome(out->DispatchInfo.QueueReason);
        // A copy, because the relay's hooks need it to cancel on the node long after out is gone.
        const dispatch::RunDispatch d = out->DispatchInfo;
        if (out->Tunnel) {
          relayTunnel(ex, out->Tunnel, d);
        } else {
          relayCompletionRun(ex, out->Run, d, chat, stream, model);
        }
      });
}

// Turns tunnel frames into one HTTP response. onItem writes what the frames bring and finishes the
// response on an END or ERROR frame; onEnd closes the tunnel in every case and answers for the
// endings that no frame announced. Both share st to know how far the response got.
void HttpApi::relayTunnel(const Exchange& ex, std::shared_ptr<dispatch::ProviderTunnelResult> tunnel,
                          const dispatch::RunDispatch& d) {
  auto st = std::make_shared<tunnelRelayState>();
  RelayHooks<dispatch::ProviderTunnelFramePtr> hooks;
  hooks.onItem = [ex, st](const dispatch::ProviderTunnelFramePtr& f) {
    // The first call fixes the status and headers and later ones do nothing, so each frame with
    // something to send can call it. A body that comes before any RESPONSE_START goes out as 200
    // application/json.
    auto start = [&](int status, const google::protobuf::Map<std::string, std::string>* headers) {
      if (st->started) return;
      st->started = true;
      std::string contentType = "application/json";
      HeaderList h;
      if (headers != nullptr) {
        for (const auto& [k, v] : *headers) {
          if (hopByHop(k)) continue;
          // Taken out of the list because StartStream has its own argument for it; left in, it
          // would be sent twice.
          if (config::ToLower(k) == "content-type") {
            contentType = v;
            continue;
          }
          h.emplace_back(k, v);
        }
      }
      // A search, not a comparison, because the value may carry parameters, as in
      // "text/event-stream; charset=utf-8".
      st->sse = config::ToLower(contentType).find("text/event-stream") != std::string::npos;
      // An unset status_code reads as 0 in protobuf and is sent as 200.
      ex->StartStream(status > 0 ? status : 200, contentType, std::move(h));
    };
    switch (f->kind()) {
      case orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START:
        start(f->status_code(), &f->headers());
        if (!f->body().empty()) ex->Write(f->body());
        return false;
      case orvex::PROVIDER_TUNNEL_FRAME_KIND_END:
        // Does nothing if the response has started; otherwise the client still gets a complete,
        // possibly empty, 200.
        start(200, nullptr);
        if (!f->body().empty()) ex->Write(f->body());
        ex->End();
        return true;
      case orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR: {
        const std::string msg = f->error().empty() ? "the model server failed" : f->error();
        if (!st->started) {
          ReplyError(ex, 502, msg, "upstream_error");
        } else {
          // The status is sent: the body is cut short, so that no client
          // takes what came for a complete answer.
          ex->Abort();
        }
        return true;
      }
      default:
        // An empty frame must not start the response: an ERROR frame after it can then still be
        // answered with a 502.
        if (!f->body().empty()) {
          start(200, nullptr);
          ex->Write(f->body());
        }
        return false;
    }
  };
  hooks.onEnd = [this, ex, st, tunnel, d](RelayEnd why) {
    tunnel->Close();
    if (why == RelayEnd::kTerminal) return;
    // The tunnel ends before its node said so: the node stops it too.
    cancelOnNode(d);
    std::string msg = "the model server's stream ended early";
    std::string type = "upstream_error";
    int status = 502;
    if (why == RelayEnd::kStopped) {
      msg = "the edge is shutting down";
      type = "server_shutdown";
      status = 503;
    } else if (why == RelayEnd::kTimeout) {
      msg = "the model server did not answer in time";
      type = "timeout_error";
      // Nobody is left to answer, but the node has already been told to stop above.
      status = 504;
    } else if (why == RelayEnd::kGone) {
      return;
    }
    if (!st->started) {
      ReplyError(ex, status, msg, type);
    } else if (st->sse && why == RelayEnd::kStopped) {
      // The edge ends it on purpose: the client learns why, and the end.
      ex->Write(SSEErrorAndDone(msg, type));
      ex->End();
    } else {
      // Also the way out for an event stream that timed out or closed early: the cut connection
      // marks the answer as incomplete.
      ex->Abort();
    }
  };
  // WaitTimeout is the longest gap between frames, not a limit on the whole answer: each frame
  // taken starts it again.
  StreamRelay<dispatch::ProviderTunnelFramePtr>::Start(ex, tunnel->Stream().Frames, tunnel->WaitTimeout(),
                                                       std::move(hooks));
}

void HttpApi::relayCompletionRun(const Exchange& ex, std::shared_ptr<dispatch::RunResult> run,
                                 const dispatch::RunDispatch& d, bool chat, bool stream, const std::string& model) {
  const int64_t created =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Shared by the hooks because it remembers between events whether the role was sent. Run "r1"
  // gives the id "chatcmpl-r1" for chat and "cmpl-r1" otherwise.
  auto shaper =
      std::make_shared<CompletionShaper>(chat, model, fmt::format("{}-{}", chat ? "chatcmpl" : "cmpl", d.RunID), created);
  const auto events = run->Stream().Events;
  // Checked before StartStream, while a 502 can still be sent.
  if (!events) {
    run->Close();
    ReplyError(ex, 502, "the run has no event stream", "upstream_error");
    return;
  }
  RelayHooks<events::RunEventPtr> hooks;
  if (stream) {
    // Sent before the first event, so the client sees 200 at once and any later failure has to
    // travel as an error event in the stream.
    ex->StartStream(200, "text/event-stream", kSSEHeaders);
    hooks.onItem = [ex, shaper](const events::RunEventPtr& ev) {
      std::string text = shaper->EventText(*ev);
      if (!text.empty()) ex->Write(std::move(text));
      // Tested even when the event had no text to send, and after the write, so that the last
      // chunk and [DONE] go out before End.
      if (!isTerminal(ev->type())) return false;
      ex->End();
      return true;
    };
    hooks.onEnd = [this, ex, run, d](RelayEnd why) {
      run->Close();
      if (why == RelayEnd::kTerminal) return;
      cancelOnNode(d);
      if (why == RelayEnd::kGone) return;
      const char* msg = why == RelayEnd::kStopped   ? "the edge is shutting down"
                        : why == RelayEnd::kTimeout ? "the run did not end in time"
                                                    : "the run's events ended early";
      const char* type = why == RelayEnd::kStopped   ? "server_shutdown"
                         : why == RelayEnd::kTimeout ? "timeout_error"
                                                     : "upstream_error";
      ex->Write(SSEErrorAndDone(msg, type));
      ex->End();
    };
  } else {
    struct collected {
      std::string text;
      // The terminal event; stays empty when the relay ended any other way, the size limit
      // included.
      std::optional<orvex::RunEvent> last;
      bool tooLarge = false;
    };
    auto c = std::make_shared<collected>();
    // The limit for request bodies also bounds the text held in memory for one answer.
    const size_t maxText = opts_.limits.maxBodyBytes;
    hooks.onItem = [c, maxText](const events::RunEventPtr& ev) {
      // Added before the terminal test, so text carried by the last event itself is kept. Exactly
      // maxText bytes still pass; one more does not.
      c->text += ev->delta();
      if (c->text.size() > maxText) {
        c->tooLarge = true;
        // Ends the relay as kTerminal with last unset, which is how onEnd tells this from a
        // finished run and goes on to cancel it on the node.
        return true;
      }
      if (!isTerminal(ev->type())) return false;
      c->last = *ev;
      return true;
    };
    hooks.onEnd = [this, ex, run, d, c, shaper, maxText](RelayEnd why) {
      run->Close();
      if (why == RelayEnd::kTerminal && c->last) {
        // A failed or cancelled run gets an error reply, and the text collected so far is dropped.
        // With no error text the message is, for instance, "the run ended with cancelled".
        if (c->last->type() != "complete") {
          ReplyError(ex, 502, c->last->error().empty() ? "the run ended with " + c->last->type() : c->last->error(),
                     "upstream_error");
          return;
        }
        // The usage pointer refers into c->last, which c keeps alive during the call.
        ex->Reply(200, "application/json",
                  shaper->WholeText(c->text, c->last->has_usage() ? &c->last->usage() : nullptr));
        return;
      }
      cancelOnNode(d);
      // Comes before the tests of why, which is kTerminal here and would match none of them. For
      // kGone no branch applies and nothing is sent.
      if (c->tooLarge) {
        ReplyError(ex, 502, fmt::format("the run's output is larger than {} bytes; use stream", maxText),
                   "upstream_error");
      } else if (why == RelayEnd::kStopped) {
        ReplyError(ex, 503, "the edge is shutting down", "server_shutdown");
      } else if (why == RelayEnd::kTimeout) {
        ReplyError(ex, 504, "the run did not end in time", "timeout_error");
      } else if (why == RelayEnd::kClosed) {
        ReplyError(ex, 502, "the run's events ended early", "upstream_error");
      }
    };
  }
  StreamRelay<events::RunEventPtr>::Start(ex, events, run->WaitTimeout(), std::move(hooks));
}

}  // namespace orvex::edge
