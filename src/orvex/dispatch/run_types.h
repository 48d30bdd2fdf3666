#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvex/base/error.h"
#include "orvex/base/once.h"
#include "orvex/base/result.h"
#include "orvex/events/bus.h"
#include "orvex/node/registry.h"
#include "orvex/runtime.pb.h"

namespace google::protobuf {
class Message;
}

namespace orvex::dispatch {

// Free-form run input: JSON-like values (null, boolean, number, string, list,
// nested map) keyed by name.
using RunInput = nlohmann::json::object_t;
using StringMap = std::map<std::string, std::string>;

// Sent to a node without a link client (a registered entry whose connection
// is not, or no longer, attached).
inline const base::Error ErrNodeClientNotConnected{"node client not connected"};
// A foreground run needs the event bus for its queues.
inline const base::Error ErrEventBusNotConfigured{"event bus is not configured"};

// The bound in events of a foreground run's event stream (the bus's
// SubscribeRun: lossless, ended by a closing "error" event when its reader
// falls behind by more than this many events or, usually first, by more than
// the bus's run stream limit in bytes), and the capacity of its node event
// queue (which drops when full).
inline constexpr int kRunEventBuffer = 1 << 18;
inline constexpr int kNodeEventBuffer = 16;
// Time-out used when a run, tunnel or command states none (seconds), and the
// margin a caller adds when waiting for the end.
inline constexpr int64_t kDefaultTimeoutSec = 30;
inline constexpr int64_t kWaitMarginSec = 5;

// A caller's run submission. Passed by value; the maps are copied before
// anything is changed or sent.
struct SubmitRunRequest {
  std::string NodeRef;        // direct path: node id, alias, display label, or empty for the only node
  std::string RunID;          // empty: a new one is made (NewRunID)
  std::string ModelGroupKey;  // model group; for a provider pool the catalog model id
  std::string Adapter;
  std::string Target;
  std::string SessionID;  // empty: "default"
  std::string Workspace;
  std::string Prompt;
  std::optional<RunInput> Input;
  bool Background = false;
  int64_t TimeoutSec = 0;  // 0 or less: 30
  int64_t MaxQueue = 0;
  int64_t QueueTimeoutMS = 0;
  std::optional<StringMap> Metadata;
  int64_t EstimatedInputTokens = 0;
  std::string ContextClass;  // "long" marks a long-context run
  bool ProviderPool = false;
};

// Where and how a run (or tunnel) was dispatched.
struct RunDispatch {
  std::string RunID;
  std::string NodeID;
  std::string NodeLabel;
  std::string ModelGroupKey;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
  bool Background = false;
  int64_t TimeoutSec = 0;
  int64_t EstimatedInputTokens = 0;
  std::string ContextClass;
  std::string ProviderID;
  std::string ProviderType;
  std::string ExecutionPath;
  std::string QueueReason;
};

// The receiving ends of a foreground run's queues: the run's events and the
// events of the node that runs it. Both null for a background run.
//
// Events is the run's lossless stream (events::Bus::SubscribeRun): every
// event of the run, in order, up to its first terminal one ("complete",
// "error" or "cancelled"), as long as the reader keeps within the bus's run
// stream limit (StreamLimits::RunEventWatermarkBytes). A reader that falls
// further behind (the terminal event itself always fits) gets a closing
// "error" event whose error is events::kRunStreamOverflowError, the queue is
// closed and the run is cancelled on its node. The queue is also closed by the handle's Close.
// Read it with Take, or without blocking a thread with SetNotify and TryTake
// (the notify function runs on the publishing link's thread, under the bus's
// lock: it must not block or call into the bus or the service).
struct RunStream {
  std::shared_ptr<events::RunEventQueue> Events;
  std::shared_ptr<events::NodeEventQueue> NodeEvents;
};

// The caller's view of a submitted run (a RunHandle, also returned inside a
// provider-pool result). Safe to use from any thread.
class RunResult {
 public:
  virtual ~RunResult() = default;
  // Ends the caller's event subscriptions; at most once, later calls do nothing.
  virtual void Close() = 0;
  virtual RunDispatch Dispatch() const = 0;
  virtual RunStream Stream() const = 0;
  // How long to wait for the run's terminal event: the time-out plus 5 seconds.
  virtual std::chrono::nanoseconds WaitTimeout() const = 0;
};

// A run's two bus subscriptions: the queues and the functions that end them.
// Everything is null for a background run.
struct runSubscription {
  std::shared_ptr<events::RunEventQueue> runEvents;
  std::shared_ptr<events::NodeEventQueue> nodeEvents;
  std::function<void()> unregisterRun;
  std::function<void()> unregisterNode;

  // Ends the run subscription, then the node subscription (each if present).
  void close() const;
};

// The implementation of RunResult: the dispatch record (readable directly on
// the handle) and the run's queues, plus a close action that runs at most
// once. Every operation is safe from any thread; concurrent Close calls run
// the close action exactly once and return after it has finished. Destroying
// a handle that was not closed closes it (its subscriptions would otherwise
// stay on the bus with nobody able to end them).
class RunHandle : public RunResult, public RunDispatch {
 public:
  // A handle without queues and without close action.
  RunHandle() = default;
  RunHandle(RunDispatch disp, RunStream stream, std::function<void()> closeAction);
  ~RunHandle() override { Close(); }
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;

  void Close() override;
  RunDispatch Dispatch() const override { return static_cast<const RunDispatch&>(*this); }
  RunStream Stream() const override { return stream_; }
  std::chrono::nanoseconds WaitTimeout() const override;

 private:
  RunStream stream_;
  std::function<void()> close_;  // may be empty
  base::Once closeOnce_;
};

// A handle over a dispatch record and a subscription; closing it closes the
// subscription.
std::shared_ptr<RunHandle> newRunHandle(RunDispatch disp, runSubscription sub);

// A caller's order to cancel a run on a node. NodeRef picks the link; it is
// not part of the message.
struct CancelRunRequest {
  std::string NodeRef;
  std::string RunID;
  std::string Adapter;
  std::string Target;
  std::string SessionID;
};

// "manual-" and 39 decimal digits: 128 random bits from the kernel's CSPRNG
// (getrandom), so that nobody can guess a run id another caller will get
// (a run's id is what its events are subscribed by). Safe from any thread.
std::string NewRunID();
// id, or "default" when id is empty.
std::string NormalizeSessionID(const std::string& id);
// timeoutSec, or 30 when it is 0 or less.
int64_t normalizeTimeoutSec(int64_t timeoutSec);
// The time-out as it goes on the wire (32-bit field): normalizeTimeoutSec,
// clamped to the largest 32-bit value the way the configuration compiler
// clamps, so that a huge value never wraps to a short or negative one.
int32_t wireTimeoutSec(int64_t timeoutSec);
// (timeoutSec + 5) seconds, where 0 or less counts as 30 and the time-out is
// clamped like wireTimeoutSec.
std::chrono::nanoseconds waitTimeoutFor(int64_t timeoutSec);
// Sends m over the node's link and waits until it is written: the link's
// error unchanged, or ErrNodeClientNotConnected for an entry without a client.
base::Status sendToNode(const node::NodeEntryPtr& entry, const google::protobuf::Message& m);
// The CancelRequest message of a cancel order (action CANCEL_ACTION_CANCEL_RUN).
orvex::CancelRequest BuildCancelRunRequest(const CancelRunRequest& request);

}  // namespace orvex::dispatch
