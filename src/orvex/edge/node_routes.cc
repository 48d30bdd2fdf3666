// The operator's routes: node snapshots and usage, health, capabilities,
// edge commands and metrics.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/http_api.h"
#include "orvex/edge/http_replies.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/node_sessions.h"
#include "orvex/events/bus.h"

namespace orvex::edge {

namespace {

using json = nlohmann::json;

// The state fields every node carries, connected or offline.
void addStateJSON(json& j, const NodeState& st) {
  j["state"] = st.connected ? "connected" : "offline";
  j["connected"] = st.connected;
  // Null for a connected node rather than a zero time, so a client needs no special value to tell
  // the two apart.
  j["offline_since"] = st.connected ? json(nullptr) : json(st.offlineSinceUnix);
  j["last_disconnect_reason"] = st.lastDisconnectReason;
  // Zero means no disconnect is on record in this node's history, and the answer says null. The
  // reason above is an empty string in that case.
  j["last_disconnect_at"] = st.lastDisconnectAtUnix > 0 ? json(st.lastDisconnectAtUnix) : json(nullptr);
  j["registrations"] = st.registrations;
  j["replacements"] = st.replacements;
  // Started as an object because a default json is null: a node with no disconnects then shows {}
  // and clients can index it either way.
  json ends = json::object();
  for (const auto& [reason, n] : st.disconnects) ends[reason] = n;
  j["disconnects"] = std::move(ends);
}

// A configured node without a registered link: what the configuration and
// its link history say.
json offlineJSON(const NodeState& st, const EdgeConfig* cfg) {
  // The state and the configuration are fetched separately by the callers, so a reload in between
  // can leave a state whose node is gone from cfg; its config is then null.
  const NodeConf* conf = cfg != nullptr ? cfg->FindNode(st.nodeID) : nullptr;
  json j{{"node_id", st.nodeID},
         {"alias", st.alias},
         {"label", st.label},
         {"agent_kind", st.agentKind},
         {"lifecycle_state", "offline"},
         {"config", conf != nullptr ? ProtoJSON(RedactPayload(conf->payload)) : json(nullptr)},
         {"providers", json::array()}};
  addStateJSON(j, st);
  return j;
}

// Joins two sources: the dispatcher's snapshot gives identity, configuration and providers, the
// sessions give the address, connect time, refresh outcome and link history. Without a session the
// first three of those are left out as keys, not set to null.
json snapshotJSON(const dispatch::NodeSnapshot& s, const NodeSessions* sessions) {
  json j{{"node_id", s.NodeID},
         {"alias", s.Alias},
         {"label", s.Label},
         {"agent_kind", s.AgentKind},
         {"lifecycle_state", s.LifecycleState},
         {"connected", true},
         {"config", s.Config ? ProtoJSON(RedactPayload(*s.Config)) : json(nullptr)}};
  json providers = json::array();
  for (const auto& p : s.ProviderSnapshots) providers.push_back(ProtoJSON(p));
  j["providers"] = std::move(providers);
  if (sessions != nullptr) {
    // The link may have ended since the snapshot was taken, so a missing session is normal here.
    // Info hands back a copy made under the sessions' lock.
    if (auto info = sessions->Info(s.NodeID)) {
      j["address"] = info->address;
      j["connected_at"] = info->connectedAtUnix;
      // Set once a reload has changed this node's payload. The status reads "pending" until the
      // answer or the time-out is recorded, and a new registration clears it.
      if (info->refresh) {
        j["config_refresh"] = {{"request_id", info->refresh->requestID},
                               {"changed_paths", info->refresh->changedPaths},
                               {"status", info->refresh->status},
                               {"restart_required_paths", info->refresh->restartRequiredPaths},
                               {"error", info->refresh->error}};
      }
    }
  }
  // It has a snapshot: its link is registered.
  NodeState st;
  if (sessions != nullptr) {
    // FindNodeState also matches aliases and labels, so the ID is compared again: a node whose
    // alias equals this ID must not lend its history. On a mismatch the counters stay at their
    // defaults.
    if (auto found = sessions->FindNodeState(s.NodeID); found && found->nodeID == s.NodeID) st = std::move(*found);
  }
  // The sessions and the registry change at different moments, so the history may still say
  // offline. addStateJSON writes "connected" again, and this keeps it in step with the value set
  // above.
  st.connected = true;
  addStateJSON(j, st);
  return j;
}

}  // namespace

void HttpApi::handleHealth(const Exchange& ex, const Params&) {
  // Open to anyone (load balancers ask it without a key): with API keys set,
  // which nodes there are is told only to a caller with a key.
  if (auto cfg = config(); cfg && !callerKey(ex->Request(), *cfg)) {
    ReplyJSON(ex, {{"status", "ok"}});
    return;
  }
  // The status stays "ok" whatever state the nodes are in; a caller that wants to notice an
  // offline node has to read the nodes array.
  const dispatch::HealthStatusView h = service_->HealthStatus();
  json caps = json::array();
  for (const auto& c : h.Capabilities) caps.push_back(ProtoJSON(c));
  json nodes = json::array();
  for (const auto& n : h.Nodes) nodes.push_back({{"node_id", n.NodeID}, {"label", n.Label}, {"state", n.LifecycleState}});
  ReplyJSON(ex, {{"status", "ok"}, {"nodes", nodes}, {"capabilities", caps}});
}

// The parts are joined without a separator, so each renderer has to end its last line with a
// newline, as the Prometheus text format asks.
void HttpApi::handleMetrics(const Exchange& ex, const Params&) {
  std::string text = metrics_->Render(*service_, bus_.get());
  if (sessions_) text += RenderNodeStates(sessions_->NodeStates());
  if (server_) text += RenderHttpServerStats(server_->Stats());
  ex->Reply(200, "text/plain; version=0.0.4", std::move(text));
}

void HttpApi::handleCapabilities(const Exchange& ex, const Params&) {
  json caps = json::array();
  for (const auto& c : service_->GetCapabilities()) caps.push_back(ProtoJSON(c));
  ReplyJSON(ex, {{"capabilities", caps}});
}

void HttpApi::handleNodes(const Exchange& ex, const Params&) {
  json nodes = json::array();
  std::set<std::string> listed;
  for (const auto& n : service_->ListNodeSnapshots()) {
    nodes.push_back(snapshotJSON(n, sessions_.get()));
    // NodeStates covers connected nodes too, and this set keeps them from appearing twice. With a,
    // b and c configured and b registered, the answer lists b, a, c.
    listed.insert(n.NodeID);
  }
  // Then every configured node without a registered link, in file order.
  if (sessions_) {
    auto cfg = config();
    for (auto& st : sessions_->NodeStates()) {
      if (listed.contains(st.nodeID)) continue;
      st.connected = false;  // no snapshot: not (or no longer, or not yet) registered
      nodes.push_back(offlineJSON(st, cfg.get()));
    }
  }
  ReplyJSON(ex, {{"nodes", nodes}});
}

// The name in the path is tried against the registered nodes first, then against the configured
// ones by ID, alias and label, and is a 404 when both fail.
void HttpApi::handleNode(const Exchange& ex, const Params& p) {
  auto snap = service_->ResolveNodeSnapshot(p[0]);
  if (!snap.ok()) {
    if (auto st = sessions_ ? sessions_->FindNodeState(p[0]) : std::nullopt) {
      st->connected = false;
      ReplyJSON(ex, offlineJSON(*st, config().get()));
      return;
    }
    ReplyError(ex, 404, snap.error().Message(), "not_found_error");
    return;
  }
  // ResolveNodeSnapshot carries the entry's own fields; the full view comes
  // from the list.
  for (const auto& n : service_->ListNodeSnapshots()) {
    // Compared with the resolved ID, not with p[0], which may be an alias.
    if (n.NodeID == snap->NodeID) {
      ReplyJSON(ex, snapshotJSON(n, sessions_.get()));
      return;
    }
  }
  // Reached when the node left the list between the two calls: the resolved entry is still
  // answered, with fewer details.
  ReplyJSON(ex, snapshotJSON(*snap, sessions_.get()));
}

// Bad input (400) and unknown nodes (404) are answered before any blocking work starts; a failure
// of the usage query itself is a 502.
void HttpApi::handleNodeUsage(const Exchange& ex, const Params& p) {
  dispatch::UsageStatusRequest u;
  const HttpRequest& req = ex->Request();
  u.NodeRef = p[0];
  u.Adapter = req.Param("adapter").value_or("");
  u.Target = req.Param("target").value_or("");
  u.SessionID = req.Param("session_id").value_or("");
  if (auto t = req.Param("timeout_sec")) {
    try {
      size_t used = 0;
      u.TimeoutSec = std::stoll(*t, &used);
      // stoll stops at the first character it cannot use: "30s" gives 30 with used 2 against a
      // size of 3. The throw lands in the handler below, together with non-numbers and overflow.
      if (used != t->size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      ReplyError(ex, 400, "timeout_sec must be an integer", "invalid_request_error");
      return;
    }
  }
  if (auto entry = service_->ResolveNode(u.NodeRef); !entry.ok()) {
    ReplyError(ex, 404, entry.error().Message(), "not_found_error");
    return;
  }
  auto ctx = ex->Context();
  // Captured by copy, since the work must not depend on this handler's locals.
  blocking(ex, [this, ex, ctx, u] {
    auto view = service_->UsageStatus(ctx, u);
    if (!view.ok()) {
      ReplyError(ex, 502, view.error().Message(), "upstream_error");
      return;
    }
    json j{{"node_id", view->NodeID},
           {"node_label", view->NodeLabel},
           {"adapter", view->Adapter},
           {"target", view->Target},
           {"session_id", view->SessionID},
           {"usage_status", view->UsageStatus ? ProtoJSON(*view->UsageStatus) : json(nullptr)}};
    ReplyJSON(ex, j);
  });
}

void HttpApi::handleEdgeCommand(const Exchange& ex, const Params&) {
  auto parsed = parseBody(ex);
  // No reply is sent here, so parseBody has to answer a bad body itself.
  if (!parsed) return;
  const json& body = *parsed;
  orvex::EdgeCommandRequest cmd;
  // The spelled-out pair type picks the const std::string& form of the setters. A further string
  // field needs just another row.
  for (auto [key, setter] :
       std::initializer_list<std::pair<const char*, void (orvex::EdgeCommandRequest::*)(const std::string&)>>{
           {"request_id", &orvex::EdgeCommandRequest::set_request_id},
           {"command_id", &orvex::EdgeCommandRequest::set_command_id},
           {"target_selector", &orvex::EdgeCommandRequest::set_target_selector},
           {"operation", &orvex::EdgeCommandRequest::set_operation}}) {
    // Null counts as absent and leaves the field empty. The contains test must come first: reading
    // a missing key from a const json is undefined.
    if (!body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_string()) {
      ReplyError(ex, 400, fmt::format("{} must be a string", key), "invalid_request_error");
      return;
    }
    (cmd.*setter)(body[key].get<std::string>());
  }
  if (body.contains("parameters") && !body["parameters"].is_null()) {
    if (!body["parameters"].is_object()) {
      ReplyError(ex, 400, "parameters must be an object of strings", "invalid_request_error");
      return;
    }
    // Values are not converted: {"n": 3} is refused with "parameters.n must be a string".
    for (auto& [k, v] : body["parameters"].items()) {
      if (!v.is_string()) {
        ReplyError(ex, 400, fmt::format("parameters.{} must be a string", k), "invalid_request_error");
        return;
      }
      (*cmd.mutable_parameters())[k] = v.get<std::string>();
    }
  }
  auto ctx = ex->Context();
  auto cfg = config();
  // Copied now, so a reload while the command runs does not change the ID in its reply.
  const std::string edgeID = cfg ? cfg->edgeID : "";
  blocking(ex, [this, ex, ctx, cmd, edgeID] {
    json events = json::array();
    // Events are gathered into one reply, not streamed. The callback writes to a local by
    // reference, so it must not run after ExecuteCommand returns. On an error the gathered events
    // are dropped.
    auto out = service_->ExecuteCommand(ctx, cmd,
                                        [&events](const orvex::EdgeCommandEvent& ev) { events.push_back(ProtoJSON(ev)); });
    if (!out.ok()) {
      ReplyError(ex, 400, out.error().Message(), "invalid_request_error");
      return;
    }
    // The caller's own IDs overwrite whatever the result carried, so the reply can be matched to
    // its request.
    orvex::EdgeCommandResponse r = *out;
    r.set_request_id(cmd.request_id());
    r.set_command_id(cmd.command_id());
    r.set_edge_id(edgeID);
    ReplyJSON(ex, {{"response", ProtoJSON(r)}, {"events", events}});
  });
}

}  // namespace orvex::edge
