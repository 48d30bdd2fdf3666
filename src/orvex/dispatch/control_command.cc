// Edge commands: "agent.status", "health.check" and "agent.command".

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/node_command.h"
#include "orvex/dispatch/service.h"
#include "orvex/dispatch/status_provider.h"

namespace orvex::dispatch {
namespace {

// A missing key and an empty value read the same, so callers need to test only for empty.
std::string parameter(const orvex::EdgeCommandRequest& request, const std::string& key) {
  auto it = request.parameters().find(key);
  return it == request.parameters().end() ? std::string() : it->second;
}

// A failure carried inside the response: the Result that wraps it is still ok, unlike a returned
// base::Error.
orvex::EdgeCommandResponse errorResponse(const std::string& message) {
  orvex::EdgeCommandResponse resp;
  resp.set_status("error");
  resp.set_error(message);
  return resp;
}

orvex::EdgeCommandResponse completedResponse(const std::string& summary) {
  orvex::EdgeCommandResponse resp;
  resp.set_status("completed");
  resp.set_summary(summary);
  return resp;
}

}  // namespace

// Picks the branch by the operation's exact text, and each branch returns its own answer. onEvent
// runs synchronously inside this call, so a slow callback delays the command, and the events
// emitted on a path have been handed over before its response is returned.
base::Result<orvex::EdgeCommandResponse> Service::ExecuteCommand(
    const base::Context& /*ctx*/, const orvex::EdgeCommandRequest& request,
    const std::function<void(const orvex::EdgeCommandEvent&)>& onEvent) {
  // Events go to the caller on this thread, in the order they happen; a
  // caller without a callback ignores them.
  auto emit = [&](const char* phase, const std::string& summary) {
    if (!onEvent) return;
    orvex::EdgeCommandEvent ev;
    // Ties the event to its request, so a caller following several commands can tell their events
    // apart.
    ev.set_command_id(request.command_id());
    ev.set_phase(phase);
    ev.set_summary(summary);
    ev.set_occurred_at(base::UnixNanos());
    onEvent(ev);
  };
  const std::string& selector = request.target_selector();
  const std::string& operation = request.operation();

  if (operation == "agent.status") {
    // Refused before any event, and as a failed Result; a selector that is given but does not
    // resolve yields an "error" response instead.
    if (selector.empty()) return base::Error("target_selector is required for agent.status");
    emit("started", fmt::format("Resolving agent status for {}", selector));
    auto entry = ResolveNode(selector);
    if (!entry.ok()) return errorResponse(entry.error().Message());
    const NodeSnapshot snap = NodeEntrySnapshot(*entry);
    emit("completed", fmt::format("Resolved agent status for {}", selector));
    return completedResponse(fmt::format("node ID={} Alias={} Kind={} State={}", snap.NodeID, snap.Alias,
                                         snap.AgentKind, snap.LifecycleState));
  }

  if (operation == "health.check") {
    emit("started", "Starting health check");
    const HealthStatusView health = HealthStatus();
    const std::string summary = fmt::format("Edge health check OK: {} node(s), {} capability(ies)",
                                            health.Nodes.size(), health.Capabilities.size());
    // The event and the response carry the same text, for example "Edge health check OK: 2
    // node(s), 5 capability(ies)".
    emit("completed", summary);
    return completedResponse(summary);
  }

  if (operation == "agent.command") {
    const std::string command = parameter(request, "command");
    // Checked before "started" is emitted, so a request without a command produces no events here.
    if (command.empty()) return unsupportedEdgeCommand(request, "missing command parameter for agent.command");
    emit("started", fmt::format("Routing command {} to node {}", command, selector));
    // Unlike agent.status, an empty selector is not refused beforehand; ResolveNode decides what
    // becomes of it.
    auto entry = ResolveNode(selector);
    if (!entry.ok()) {
      emit("failed", fmt::format("Command {} failed: {}", command, entry.error().Message()));
      return errorResponse(entry.error().Message());
    }
    // An entry can exist without a client. This test comes before the command name is examined, so
    // an unknown command for such a node reports the missing connection, not an unsupported
    // command.
    if (!(*entry)->Client) {
      emit("failed", fmt::format("Command {} failed: {}", command, ErrNodeClientNotConnected.Message()));
      return errorResponse(ErrNodeClientNotConnected.Message());
    }
    if (command == "capabilities") {
      NodeCommandRequestSpec spec;
      // Capabilities receives the selector, not the entry resolved above, which served only for
      // the early checks. Optional parameters that the request leaves out arrive as empty strings.
      spec.NodeRef = selector;
      spec.Adapter = parameter(request, "adapter");
      spec.Target = parameter(request, "target");
      spec.SessionID = parameter(request, "session_id");
      spec.TimeoutSec = 10;
      auto view = Capabilities(spec);
      if (!view.ok()) {
        emit("failed", fmt::format("Command {} failed: {}", command, view.error().Message()));
        // There is no view to report, so an empty one fills its place and the error tells the
        // outcome; the success path passes nullopt there.
        return edgeCommandResponseFromNodeCommand(request, NodeCommandView{}, view.error());
      }
      emit("completed", fmt::format("Command {} completed successfully", command));
      return edgeCommandResponseFromNodeCommand(request, *view, std::nullopt);
    }
    // Reached for every command name other than "capabilities", once the node has resolved and has
    // a client.
    return unsupportedEdgeCommand(request, fmt::format("unsupported agent.command command {}", base::Quote(command)));
  }

  // An empty operation also ends here, since the comparisons above match exact names.
  return unsupportedEdgeCommand(request, fmt::format("unsupported operation {}", operation));
}

}  // namespace orvex::dispatch
