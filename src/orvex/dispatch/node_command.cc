/*
 * Sends a command to one node, waits for its answer and turns that into a view, and also shapes
 * the responses to edge commands. Usage status and capabilities take the same path: resolve the
 * node, build the request, exchange it, copy the answer. The first step that fails ends the path
 * and its error goes back to the caller, with no partly filled view. Views take adapter, target
 * and session from the request that was sent, so they show the defaults that were filled in.
 */
#include "orvex/dispatch/node_command.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/service.h"
#include "orvex/link/tcp_client.h"

namespace orvex::dispatch {
namespace {

// Sends req to the entry's node and waits for its NodeCommandResponse: a
// failed exchange is "transport error: %w", an answer carrying an error is
// "node reported error: %s".
base::Result<std::shared_ptr<const orvex::NodeCommandResponse>> exchangeNodeCommand(
    const node::NodeEntryPtr& entry, const orvex::NodeCommandRequest& req) {
  // A known node may have no client at the moment; this returns before anything is sent.
  if (!entry || !entry->Client) return ErrNodeClientNotConnected;
  // The local wait is longer than the limit in the request, 35 seconds for a limit of 30, which
  // gives the node time to report its own time-out.
  auto res = link::SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*entry->Client, req,
                                                                                          StatusWaitTimeout(req));
  if (!res.ok()) return base::WrapPrefix("transport error: ", res.error());
  // The exchange itself succeeded here; the node's refusal travels inside the answer and would
  // pass for success without this check.
  if (!(*res)->error().empty()) return base::Error("node reported error: " + (*res)->error());
  return res;
}

}  // namespace

orvex::NodeCommandRequest BuildNodeCommandRequest(orvex::NodeCommandType cmdType, const std::string& idPrefix,
                                                  const std::string& adapter, const std::string& targetName,
                                                  const std::string& sessionID, int64_t timeoutSec) {
  orvex::NodeCommandRequest req;
  req.set_request_id(fmt::format("{}-{}", idPrefix.empty() ? std::string("cmd") : idPrefix, base::UnixNanos()));
  req.set_type(cmdType);
  req.set_adapter(adapter);
  req.set_target(targetName);
  req.set_session_id(NormalizeSessionID(sessionID));
  // StatusWaitTimeout later reads this stored value, so the node's limit and the local wait come
  // from the same number.
  req.set_timeout_sec(wireTimeoutSec(timeoutSec));
  return req;
}

orvex::NodeCommandRequest buildNodeCommandRequest(orvex::NodeCommandType cmdType, const std::string& idPrefix,
                                                  const std::string& adapter, const std::string& targetName,
                                                  const std::string& sessionID, int64_t timeoutSec) {
  return BuildNodeCommandRequest(cmdType, idPrefix, adapter, targetName, sessionID, timeoutSec);
}

orvex::NodeCommandRequest BuildUsageStatusRequest(const std::string& adapter, const std::string& targetName,
                                                  const std::string& sessionID, int64_t timeoutSec) {
  return BuildNodeCommandRequest(orvex::NODE_COMMAND_TYPE_USAGE_STATUS, "status", adapter, targetName, sessionID,
                                 timeoutSec);
}

std::chrono::nanoseconds StatusWaitTimeout(const orvex::NodeCommandRequest* req) {
  return waitTimeoutFor(req ? req->timeout_sec() : 0);
}

base::Result<UsageStatusView> Service::UsageStatus(const base::Context& /*ctx*/, UsageStatusRequest request) {
  auto entry = ResolveNode(request.NodeRef);
  if (!entry.ok()) return entry.error();
  const auto req = BuildUsageStatusRequest(request.Adapter, request.Target, request.SessionID, request.TimeoutSec);
  auto res = exchangeNodeCommand(*entry, req);
  if (!res.ok()) return res.error();
  UsageStatusView view;
  view.NodeID = (*entry)->NodeID;
  view.NodeLabel = node::DisplayLabel(*entry);
  view.Adapter = req.adapter();
  view.Target = req.target();
  view.SessionID = req.session_id();
  // The presence test keeps "none sent" apart from an empty status: the protobuf getter would
  // return a default message for an absent field.
  if ((*res)->has_usage_status()) view.UsageStatus = (*res)->usage_status();
  return view;
}

// The common path for commands whose answer is a result map and provider snapshots. A further
// command of that kind needs only its type and a request ID prefix, as Capabilities shows.
base::Result<NodeCommandView> Service::sendNodeCommand(const NodeCommandRequestSpec& spec,
                                                       orvex::NodeCommandType cmdType, const std::string& idPrefix) {
  auto entry = ResolveNode(spec.NodeRef);
  if (!entry.ok()) return entry.error();
  const auto req =
      buildNodeCommandRequest(cmdType, idPrefix, spec.Adapter, spec.Target, spec.SessionID, spec.TimeoutSec);
  auto res = exchangeNodeCommand(*entry, req);
  if (!res.ok()) return res.error();
  NodeCommandView view;
  view.NodeID = (*entry)->NodeID;
  view.NodeLabel = node::DisplayLabel(*entry);
  view.Adapter = req.adapter();
  view.Target = req.target();
  view.SessionID = req.session_id();
  // Taken from the answer and not compared with cmdType, so a caller that depends on a match has
  // to check it.
  view.Type = (*res)->type();
  // A protobuf map has no fixed iteration order. Copying it into the ordered map is what gives
  // edgeCommandResponseFromNodeCommand a stable summary.
  view.Result = StringMap((*res)->result().begin(), (*res)->result().end());
  view.ProviderSnapshots.assign((*res)->provider_snapshots().begin(), (*res)->provider_snapshots().end());
  return view;
}

base::Result<NodeCommandView> Service::Capabilities(NodeCommandRequestSpec spec) {
  return sendNodeCommand(spec, orvex::NODE_COMMAND_TYPE_CAPABILITIES, "caps");
}

orvex::EdgeCommandResponse edgeCommandResponseFromNodeCommand(const orvex::EdgeCommandRequest& request,
                                                              const NodeCommandView& view,
                                                              const std::optional<base::Error>& err) {
  orvex::EdgeCommandResponse resp;
  // An error takes precedence and view is then not read, so callers may pass an empty one.
  if (err) {
    resp.set_status("error");
    resp.set_error(err->Message());
    return resp;
  }
  // view.Result is ordered by key (byte order).
  std::string joined;
  // Results b=2 and a=1 join to "a=1, b=2"; an empty map leaves nothing after "completed: ".
  for (const auto& [k, v] : view.Result) {
    if (!joined.empty()) joined += ", ";
    joined += k + "=" + v;
  }
  std::string command;
  // The name comes from the edge request's parameters, not from view.Type. Without a "command"
  // parameter it stays empty and the response still says completed.
  if (auto it = request.parameters().find("command"); it != request.parameters().end()) command = it->second;
  resp.set_status("completed");
  resp.set_summary(fmt::format("NodeCommand {} completed: {}", command, joined));
  return resp;
}

// Uses a status of its own, so the receiver can tell a command that was not attempted from one
// that ended in "error".
orvex::EdgeCommandResponse unsupportedEdgeCommand(const orvex::EdgeCommandRequest& /*request*/,
                                                  const std::string& message) {
  orvex::EdgeCommandResponse resp;
  resp.set_status("unsupported");
  resp.set_error(message);
  return resp;
}

}  // namespace orvex::dispatch
