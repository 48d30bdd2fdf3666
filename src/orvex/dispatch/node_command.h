#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/error.h"
#include "orvex/control.pb.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/runtime.pb.h"

// Node commands (a NodeCommandRequest sent to one node as a request and
// answered by one NodeCommandResponse) and the edge commands the control
// plane sends to the edge itself ("agent.status", "health.check",
// "agent.command").
namespace orvex::dispatch {

// A usage status question for one agent on one node.
struct UsageStatusRequest {
  std::string NodeRef;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
  int64_t TimeoutSec = 0;  // 0 or less: 30
};

// The answer to UsageStatus: the node, the request as sent, and the node's
// usage status (absent when the node sent none).
struct UsageStatusView {
  std::string NodeID;
  std::string NodeLabel;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
  std::optional<orvex::AgentUsageStatus> UsageStatus;
};

// A node command's addressing and time-out (the meanings of UsageStatusRequest).
struct NodeCommandRequestSpec {
  std::string NodeRef;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
  int64_t TimeoutSec = 0;
};

// The answer to a node command: the node and the request as sent, the type
// the node echoed, and its results.
struct NodeCommandView {
  std::string NodeID;
  std::string NodeLabel;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
  orvex::NodeCommandType Type = orvex::NODE_COMMAND_TYPE_UNSPECIFIED;
  StringMap Result;
  std::vector<orvex::ProviderSnapshot> ProviderSnapshots;
};

// A node command request: request_id "<prefix>-<Unix nanoseconds>" (prefix
// "cmd" when empty), session "default" when empty, time-out 30 when 0 or less.
orvex::NodeCommandRequest BuildNodeCommandRequest(orvex::NodeCommandType cmdType, const std::string& idPrefix,
                                                  const std::string& adapter, const std::string& targetName,
                                                  const std::string& sessionID, int64_t timeoutSec);
// The same function under its internal name.
orvex::NodeCommandRequest buildNodeCommandRequest(orvex::NodeCommandType cmdType, const std::string& idPrefix,
                                                  const std::string& adapter, const std::string& targetName,
                                                  const std::string& sessionID, int64_t timeoutSec);
// A usage status request (type USAGE_STATUS, prefix "status").
orvex::NodeCommandRequest BuildUsageStatusRequest(const std::string& adapter, const std::string& targetName,
                                                  const std::string& sessionID, int64_t timeoutSec);
// How long to wait for the answer to req: (timeout_sec + 5) seconds, where 0
// or less, or no request, counts as 30.
std::chrono::nanoseconds StatusWaitTimeout(const orvex::NodeCommandRequest* req);
inline std::chrono::nanoseconds StatusWaitTimeout(const orvex::NodeCommandRequest& req) {
  return StatusWaitTimeout(&req);
}

// Edge command responses: an error, or "completed" with the node's results
// listed in key order ("NodeCommand %s completed: k=v, ...").
orvex::EdgeCommandResponse edgeCommandResponseFromNodeCommand(const orvex::EdgeCommandRequest& request,
                                                              const NodeCommandView& view,
                                                              const std::optional<base::Error>& err);
// {status "unsupported", error = message}.
orvex::EdgeCommandResponse unsupportedEdgeCommand(const orvex::EdgeCommandRequest& request,
                                                  const std::string& message);

}  // namespace orvex::dispatch
