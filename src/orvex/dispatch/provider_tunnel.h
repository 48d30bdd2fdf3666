#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvex/base/chan.h"
#include "orvex/base/mutex.h"
#include "orvex/base/once.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/dispatch/stream_limits.h"
#include "orvex/runtime.pb.h"

// Provider tunnels: one raw model-server request forwarded to a provider on a
// node, whose answer comes back as an ordered stream of ProviderTunnelFrame
// messages. Frames never pass through the event bus: the router hands each
// one straight to the frame queue of the open tunnel its tunnel id names. An
// open tunnel costs no thread: the node link's receive thread delivers its
// frames, and the reader drains them on its own terms.
namespace orvex::dispatch {

class modelQueueManager;
struct providerTunnelShared;

using ProviderTunnelFramePtr = std::shared_ptr<const orvex::ProviderTunnelFrame>;
// The queue of an open tunnel's frames, read by the tunnel's caller. Bounded
// by bytes, not by frames (see providerTunnelShared).
using ProviderTunnelFrameQueue = base::Chan<ProviderTunnelFramePtr>;

// The tunnel id of a run id: run id + "-tunnel".
inline constexpr const char* kTunnelIDSuffix = "-tunnel";
// The release reason of a tunnel closed by its caller before it ended. (A
// tunnel ended by a terminal frame releases with "tunnel-" and the frame
// kind's name, one whose reader fell behind with kReleaseTunnelReaderBehind.)
inline constexpr const char* kReleaseTunnelClosed = "tunnel-closed";

// Routes every tunnel frame that arrives from any node to the one open tunnel
// its tunnel_id names. Routing never waits: the tunnel takes the frame into
// its queue or, when its reader has fallen too far behind, ends itself (see
// providerTunnelShared::deliver), so one slow reader never holds up the node
// link and the other runs and tunnels on it.
//
// Thread safety: all operations are safe from any thread. mu_ guards only the
// map and is a leaf: a frame is handed over after it is released. Made by
// newProviderTunnelRouter and owned through std::shared_ptr: the unsubscribe
// functions it hands out keep a weak reference to it.
class providerTunnelRouter : public std::enable_shared_from_this<providerTunnelRouter> {
 public:
  providerTunnelRouter(const providerTunnelRouter&) = delete;
  providerTunnelRouter& operator=(const providerTunnelRouter&) = delete;

  // Stores the tunnel under tunnelID, replacing any tunnel stored under that
  // id (which is no longer routed to). The returned function removes this
  // very tunnel (a later one under the same id stays); at most once, safe
  // from any thread and after the router is gone.
  std::function<void()> subscribe(const std::string& tunnelID, std::shared_ptr<providerTunnelShared> tunnel)
      EXCLUDES(mu_);
  // Hands the frame to its tunnel; drops it when no tunnel is stored under
  // its id. Never waits. Frames routed by one caller reach the tunnel in
  // routing order.
  void route(const ProviderTunnelFramePtr& frame) EXCLUDES(mu_);

  size_t subscriberCount() const EXCLUDES(mu_);

 private:
  friend std::shared_ptr<providerTunnelRouter> newProviderTunnelRouter();
  providerTunnelRouter() = default;
  void unsubscribe(const std::string& tunnelID, const providerTunnelShared* tunnel) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<providerTunnelShared>> subs_ GUARDED_BY(mu_);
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
  // Bytes the reader may fall behind before the tunnel is ended; 0: the
  // service's StreamLimits::TunnelWatermarkBytes.
  size_t WatermarkBytes = 0;
};

// The receiving end of an open tunnel's frame queue. The queue is closed
// right after the tunnel's terminal frame (END, ERROR, the ERROR that tells
// of the link's end or of a reader that fell behind) or at Close; the reader
// gets every frame queued before that and then the end of the stream
// (kClosed). It may read with Take or, without blocking a thread, with
// SetNotify and TryTake: the notify function runs on the node link's receive
// thread (or the closer's) without any of the tunnel's locks, and must not
// block.
struct ProviderTunnelStream {
  std::shared_ptr<ProviderTunnelFrameQueue> Frames;
};

// The caller's view of an open tunnel (a ProviderTunnelHandle, also returned
// inside a provider-pool result). Safe to use from any thread.
class ProviderTunnelResult {
 public:
  virtual ~ProviderTunnelResult() = default;
  // Ends the tunnel: removes it from the router, closes its frame queue
  // (frames already queued stay readable) and, if the tunnel has not ended
  // otherwise, releases its lease with "tunnel-closed". Idempotent; returns
  // at once.
  virtual void Close() = 0;
  virtual RunDispatch Dispatch() const = 0;
  // Keeps a header map for the caller (for example the response headers);
  // the service never reads it.
  virtual void SetHeaders(StringMap headers) = 0;
  virtual ProviderTunnelStream Stream() const = 0;
  // 35 seconds without a positive time-out, else the time-out plus 5 seconds.
  virtual std::chrono::nanoseconds WaitTimeout() const = 0;
};

// One open tunnel, shared by its handle, the router and the link's work
// (nothing in it refers to the handle or the service, so it may outlive
// either). It is the only writer and the only closer of its frame queue.
//
// Flow control: the frames that wait for the reader are counted in bytes
// (encoded size plus kTunnelFrameOverheadBytes each). A frame that would take
// them beyond the watermark (unless none wait: one frame always fits) ends
// the tunnel instead of waiting: the reader gets what was queued, then an
// ERROR frame whose error is kTunnelReaderBehindError, then the end of the
// queue; the lease is released with kReleaseTunnelReaderBehind, the node is
// sent a cancel for the tunnel's run, and the overflow is counted. So the
// routing thread never waits and the queue holds at most the watermark plus
// one frame and the closing frame.
//
// The end of the tunnel is decided once, under mu_, by the first of: a
// terminal frame from the node (release "tunnel-" + the kind's name), the
// reader falling behind, the end of the node's link (an ERROR frame carrying
// the link's error after everything the node sent; release "tunnel-" +
// "PROVIDER_TUNNEL_FRAME_KIND_ERROR"), or close() ("tunnel-closed"). The
// lease is released before the terminal frame is queued, so a reader that
// sees the terminal frame finds the lease gone with that frame's reason,
// whatever Close follows.
//
// Thread safety: every operation is safe from any thread. mu_ is a leaf and
// is never held while a frame is put into the queue (the queue's notify
// function runs then), while the lease is released or while a cancel is
// sent: frames are put by one flushing caller at a time, in the order they
// were accepted.
struct providerTunnelShared {
  providerTunnelShared(std::string runID, std::string tunnelID, size_t watermarkBytes);

  // Constant after open.
  const std::string runID;
  const std::string tunnelID;
  const size_t watermark;                         // bytes; see the class comment
  const std::shared_ptr<ProviderTunnelFrameQueue> out;  // the caller's frame queue
  std::string nodeID;
  std::string adapter, target, sessionID;          // for the cancel sent when the reader falls behind
  std::weak_ptr<const node::NodeEntry> link;      // where that cancel goes
  std::shared_ptr<modelQueueManager> queue;       // null: the release does nothing
  uint64_t leaseID = 0;                           // the tunnel's own lease; 0 for a direct tunnel
  std::shared_ptr<streamCounters> counters;       // may be null

  // A frame from the node (the router's call). Never waits.
  void deliver(const ProviderTunnelFramePtr& frame) EXCLUDES(mu_);
  // The node's link ended: an ERROR frame carrying error follows what the
  // node sent, unless the tunnel has ended already.
  void endLink(const std::string& error) EXCLUDES(mu_);
  // The handle's Close: ends the tunnel if it has not ended, then closes the
  // frame queue. Idempotent.
  void close() EXCLUDES(mu_);

  // The reason the lease was (or is being) released with; "" while the
  // tunnel is open.
  std::string releaseReason() const EXCLUDES(mu_);
  // Bytes of frames waiting for the reader (as last accounted).
  size_t queuedBytes() EXCLUDES(mu_);

 private:
  struct pendingFrame {
    ProviderTunnelFramePtr frame;
    bool last = false;  // the queue is closed after it
  };
  // Ends the tunnel with reason and, unless closing, queues the final frame;
  // false when it had ended already.
  bool endLocked(const std::string& reason, ProviderTunnelFramePtr last) REQUIRES(mu_);
  // Forgets the frames the reader has taken.
  void reclaimLocked() REQUIRES(mu_);
  // Puts accepted frames into the queue, unless another caller is doing so.
  void flush() EXCLUDES(mu_);
  void releaseLease(const std::string& reason) const;
  void sendCancel() const;

  mutable base::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_);
  std::deque<pendingFrame> pending_ GUARDED_BY(mu_);  // accepted, not yet in out
  bool flushing_ GUARDED_BY(mu_) = false;
  size_t putting_ GUARDED_BY(mu_) = 0;     // taken from pending_, not yet in out
  std::deque<size_t> sizes_ GUARDED_BY(mu_);  // what each accepted frame not yet read counts, oldest first
  size_t bytes_ GUARDED_BY(mu_) = 0;           // the sum of sizes_
};

// An open tunnel: the dispatch record (readable directly on the handle), the
// tunnel id, the caller's header map, and the tunnel's frame queue. Close
// runs at most once and returns at once; destroying an unclosed handle
// closes it. Safe to use from any thread.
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
  // Bytes of frames waiting for the reader.
  size_t queuedBytes() const;

 private:
  friend class Service;
  std::shared_ptr<ProviderTunnelFrameQueue> frames_;
  std::shared_ptr<providerTunnelShared> shared_;
  std::function<void()> close_;  // may be empty
  base::Once closeOnce_;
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
