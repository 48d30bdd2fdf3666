#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "orvex/base/thread_cache.h"
#include "orvex/base/chan.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/runtime.pb.h"

// Provider tunnels: one raw model-server request forwarded to a provider on a
// node, whose answer comes back as an ordered stream of ProviderTunnelFrame
// messages. Frames never pass through the event bus: the router hands each
// one to the open tunnel its tunnel id names.
namespace orvex::dispatch {

class modelQueueManager;

using ProviderTunnelFramePtr = std::shared_ptr<const orvex::ProviderTunnelFrame>;
// A bounded queue of tunnel frames (the router's subscription queues and the
// handle's frame queue).
using ProviderTunnelFrameQueue = base::Chan<ProviderTunnelFramePtr>;

// Capacity of a tunnel's router subscription and of its handle's frame queue.
inline constexpr int kProviderTunnelBuffer = 4096;
// The tunnel id of a run id: run id + "-tunnel".
inline constexpr const char* kTunnelIDSuffix = "-tunnel";

// One tunnel's subscription: its queue (never closed) and the signal raised
// when the subscription ends.
struct providerTunnelSub {
  explicit providerTunnelSub(size_t buffer) : ch(std::make_shared<ProviderTunnelFrameQueue>(buffer)) {}
  std::shared_ptr<ProviderTunnelFrameQueue> ch;
  base::Signal done;
};

// Routes every tunnel frame that arrives from any node to the one open tunnel
// its tunnel_id names, blocking while that tunnel's queue is full and never
// dropping a frame while the subscription lasts.
//
// Thread safety: all operations are safe from any thread. mu_ guards only the
// map; it is never held while route waits for queue space, so a blocked route
// does not stop subscribing, unsubscribing or routing to other tunnels.
// Made by newProviderTunnelRouter and owned through std::shared_ptr: the
// unsubscribe functions it hands out keep a weak reference to it.
class providerTunnelRouter : public std::enable_shared_from_this<providerTunnelRouter> {
 public:
  struct subscription {
    std::shared_ptr<providerTunnelSub> sub;  // sub->ch is the receiving end
    std::function<void()> unsubscribe;       // at most once; safe from any thread
  };

  providerTunnelRouter(const providerTunnelRouter&) = delete;
  providerTunnelRouter& operator=(const providerTunnelRouter&) = delete;

  // A new queue of capacity buffer for tunnelID, replacing any subscriber
  // stored under that id (which stays open until its own unsubscribe).
  subscription subscribe(const std::string& tunnelID, size_t buffer) EXCLUDES(mu_);
  // Hands the frame to its tunnel's subscriber, waiting while the queue is
  // full; drops it when no subscriber exists or the subscriber ends first.
  // Frames routed by one caller reach the subscriber in routing order.
  void route(const ProviderTunnelFramePtr& frame) EXCLUDES(mu_);

  size_t subscriberCount() const EXCLUDES(mu_);

 private:
  friend std::shared_ptr<providerTunnelRouter> newProviderTunnelRouter();
  providerTunnelRouter() = default;
  void unsubscribe(const std::string& tunnelID, const std::shared_ptr<providerTunnelSub>& sub) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<providerTunnelSub>> subs_ GUARDED_BY(mu_);
};

std::shared_ptr<providerTunnelRouter> newProviderTunnelRouter();

// Builds the request body for the final target (the model name the chosen
// provider serves).
using buildBodyFunc = std::function<base::Result<std::string>(const std::string& target)>;

// A caller's provider tunnel request. Passed by value; the maps are copied
// when the wire request is built.
struct SubmitProviderTunnelRequest {
  std::string NodeRef;        // direct path: node id, alias or display label
  std::string RunID;          // empty: a new one is made (NewRunID)
  std::string ModelGroupKey;  // queued path: the catalog model id
  std::string Adapter;        // queued path: replaced by the admitted provider's adapter key
  std::string Target;         // queued path: replaced by the admitted provider's served model name
  std::string SessionID;      // empty: "default"
  std::string Method;
  std::string Path;
  std::optional<StringMap> Headers;
  std::string Body;         // used when BuildBody is absent
  buildBodyFunc BuildBody;  // when present its result replaces Body
  bool Stream = false;
  int64_t TimeoutSec = 0;  // 0 or less: 30
  int64_t MaxQueue = 0;
  int64_t QueueTimeoutMS = 0;
  std::optional<StringMap> Metadata;
  int64_t EstimatedInputTokens = 0;
  std::string ContextClass;  // "long" (exact) makes it a long-context request
  bool ProviderPool = false;
};

// The receiving end of an open tunnel's frame queue. The queue is closed
// after a terminal frame or after Close; the reader gets every frame queued
// before that and then the end of the stream (kClosed).
struct ProviderTunnelStream {
  std::shared_ptr<ProviderTunnelFrameQueue> Frames;
};

// The caller's view of an open tunnel (a ProviderTunnelHandle, also returned
// inside a provider-pool result). Safe to use from any thread.
class ProviderTunnelResult {
 public:
  virtual ~ProviderTunnelResult() = default;
  // Ends the tunnel: stops forwarding, removes the router subscription and
  // releases the tunnel's lease (if it still holds one). At most once.
  virtual void Close() = 0;
  virtual RunDispatch Dispatch() const = 0;
  // Keeps a header map for the caller (for example the response headers);
  // the service never reads it.
  virtual void SetHeaders(StringMap headers) = 0;
  virtual ProviderTunnelStream Stream() const = 0;
  // 35 seconds without a positive time-out, else the time-out plus 5 seconds.
  virtual std::chrono::nanoseconds WaitTimeout() const = 0;
};

// The state a tunnel's forwarder task shares with its handle: nothing in it
// refers to the handle or the service, so the task may end after either.
struct providerTunnelShared {
  std::string runID;
  std::string tunnelID;
  std::string nodeID;
  std::shared_ptr<modelQueueManager> queue;  // null: the release does nothing
  uint64_t leaseID = 0;                      // the tunnel's own lease; 0 for a direct tunnel
  std::shared_ptr<providerTunnelSub> in;          // the router subscription
  std::shared_ptr<ProviderTunnelFrameQueue> out;  // the handle's frame queue
  base::Signal done;                              // raised by Close
  base::Signal linkDown;                          // raised when the node's link ends

  // Releases the tunnel's own lease (by its id, never another tunnel's or
  // run's) at most once, with the reason of the first call.
  void release(const std::string& reason);
  // The reason of the release that happened ("" before any).
  std::string releaseReason() const;
  // The node's link ended: the forwarder delivers what the node sent before,
  // then an ERROR frame carrying error, and stops. First call wins.
  void endLink(const std::string& error);
  std::string linkError() const;

 private:
  std::atomic<bool> released_{false};
  mutable std::mutex reasonMu_;
  std::string reason_;     // guarded by reasonMu_
  std::string linkError_;  // guarded by reasonMu_
};

// An open tunnel: the dispatch record (readable directly on the handle), the
// tunnel id, the caller's header map, and the frame queue fed by the tunnel's
// forwarder task. Close runs at most once and, unless it is called from the
// forwarder itself, returns after the forwarder has ended; destroying an
// unclosed handle closes it. Safe to use from any thread.
class ProviderTunnelHandle : public ProviderTunnelResult, public RunDispatch {
 public:
  ProviderTunnelHandle() = default;
  ~ProviderTunnelHandle() override;
  ProviderTunnelHandle(const ProviderTunnelHandle&) = delete;
  ProviderTunnelHandle& operator=(const ProviderTunnelHandle&) = delete;

  std::string TunnelID;

  void Close() override;
  RunDispatch Dispatch() const override { return static_cast<const RunDispatch&>(*this); }
  void SetHeaders(StringMap headers) override;
  ProviderTunnelStream Stream() const override { return ProviderTunnelStream{frames_}; }
  std::chrono::nanoseconds WaitTimeout() const override;

  // The map given to SetHeaders, absent before the first call.
  std::optional<StringMap> Headers() const;
  // The reason the tunnel's lease was released with ("" while it holds it,
  // and always "" for an untracked tunnel that was never ended).
  std::string releaseReason() const;

 private:
  friend class Service;
  std::shared_ptr<ProviderTunnelFrameQueue> frames_;
  std::shared_ptr<providerTunnelShared> shared_;
  std::function<void()> close_;  // may be empty
  std::once_flag closeOnce_;
  std::shared_ptr<base::ThreadCache::Task> forwarder_;  // runs on a cached thread
  mutable std::mutex headersMu_;
  std::optional<StringMap> headers_;  // guarded by headersMu_
};

// True for END and ERROR frames (the frame's end flag is not consulted); an
// absent frame is not terminal.
bool isTerminalProviderTunnelFrame(const orvex::ProviderTunnelFrame* frame);

// The wire request of a tunnel and its run id. BuildBody's error is returned
// unchanged.
struct builtProviderTunnelRequest {
  orvex::ProviderTunnelRequest Request;
  std::string RunID;
};
base::Result<builtProviderTunnelRequest> buildProviderTunnelRequest(const SubmitProviderTunnelRequest& request,
                                                                    const std::string& adapter,
                                                                    const std::string& target);

}  // namespace orvex::dispatch
