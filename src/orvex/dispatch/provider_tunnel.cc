#include "orvex/dispatch/provider_tunnel.h"

#include <limits>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_pool.h"
#include "orvex/dispatch/queue_reservation.h"
#include "orvex/dispatch/service.h"
#include "orvex/link/tcp_client.h"

namespace orvex::dispatch {
namespace {

// An ERROR frame of the tunnel, made by the edge.
ProviderTunnelFramePtr errorFrame(const providerTunnelShared& t, const std::string& error) {
  // Reads only fields that stay constant after open, so deliver and endLink can build the frame
  // while they hold mu_.
  auto f = std::make_shared<orvex::ProviderTunnelFrame>();
  f->set_run_id(t.runID);
  f->set_tunnel_id(t.tunnelID);
  f->set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  f->set_error(error);
  f->set_node_id(t.nodeID);
  f->set_timestamp(base::UnixNanos());
  return f;
}

// For an END frame this gives "tunnel-PROVIDER_TUNNEL_FRAME_KIND_END". The prefix keeps the result
// non-empty, which deliver relies on when it tests whether a frame ended the tunnel.
std::string terminalReason(orvex::ProviderTunnelFrameKind kind) {
  return "tunnel-" + orvex::ProviderTunnelFrameKind_Name(kind);
}

}  // namespace

// ---- Router ----

std::shared_ptr<providerTunnelRouter> newProviderTunnelRouter() {
  // Uses new because the constructor is private: this function is a friend, but std::make_shared
  // is not.
  return std::shared_ptr<providerTunnelRouter>(new providerTunnelRouter());
}

std::function<void()> providerTunnelRouter::subscribe(const std::string& tunnelID,
                                                      std::shared_ptr<providerTunnelShared> tunnel) {
  // Taken before the move below empties the pointer. It serves only as an identity to compare in
  // unsubscribe and is not dereferenced there.
  const providerTunnelShared* key = tunnel.get();
  {
    base::MutexLock lk(mu_);
    subs_[tunnelID] = std::move(tunnel);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<providerTunnelRouter> self = weak_from_this();
  return [self, tunnelID, key, once] {
    // The flag is shared by all copies of the returned function, so calling two copies still
    // unsubscribes once.
    if (once->exchange(true)) return;
    if (auto router = self.lock()) router->unsubscribe(tunnelID, key);
  };
}

void providerTunnelRouter::unsubscribe(const std::string& tunnelID, const providerTunnelShared* tunnel) {
  std::shared_ptr<providerTunnelShared> removed;  // released after the lock
  base::MutexLock lk(mu_);
  // Only this very tunnel: a later subscription under the same id stays.
  if (auto it = subs_.find(tunnelID); it != subs_.end() && it->second.get() == tunnel) {
    removed = std::move(it->second);
    subs_.erase(it);
  }
  lk.Unlock();
}

void providerTunnelRouter::route(const ProviderTunnelFramePtr& frame) {
  if (!frame) return;
  std::shared_ptr<providerTunnelShared> tunnel;
  {
    base::MutexLock lk(mu_);
    auto it = subs_.find(frame->tunnel_id());
    if (it == subs_.end()) return;  // nobody listens: dropped
    // The copy keeps the tunnel alive through deliver even if another thread unsubscribes it once
    // the lock is gone. Such a late frame is dropped by deliver if the tunnel has ended by then.
    tunnel = it->second;
  }
  tunnel->deliver(frame);
}

size_t providerTunnelRouter::subscriberCount() const {
  base::MutexLock lk(mu_);
  return subs_.size();
}

// ---- One open tunnel ----

providerTunnelShared::providerTunnelShared(std::string run, std::string tunnel, size_t watermarkBytes)
    : runID(std::move(run)),
      tunnelID(std::move(tunnel)),
      watermark(watermarkBytes > 0 ? watermarkBytes : kDefaultTunnelWatermarkBytes),
      // Bounded by bytes (watermark), not by frames.
      out(std::make_shared<ProviderTunnelFrameQueue>(std::numeric_limits<size_t>::max())) {}

// The reader takes frames without telling the tunnel, so what it has read is worked out from how
// many frames are left. It reads oldest first, hence the sizes go from the front: with sizes 100,
// 200 and 300 and one frame unread, 100 and 200 are dropped and bytes_ falls from 600 to 300.
void providerTunnelShared::reclaimLocked() {
  const size_t unread = pending_.size() + putting_ + out->Size();
  while (sizes_.size() > unread) {
    bytes_ -= sizes_.front();
    sizes_.pop_front();
  }
}

// The only place that sets ended_ and reason_, so the true result goes to one caller, and that
// caller must release the lease. The final frame gets no entry in sizes_: it is accepted whatever
// the watermark says.
bool providerTunnelShared::endLocked(const std::string& reason, ProviderTunnelFramePtr last) {
  if (ended_) return false;
  ended_ = true;
  reason_ = reason;
  if (last) pending_.push_back(pendingFrame{std::move(last), true});
  return true;
}

void providerTunnelShared::deliver(const ProviderTunnelFramePtr& frame) {
  if (!frame) return;
  const size_t cost = frame->ByteSizeLong() + kTunnelFrameOverheadBytes;
  std::string ended;  // the release reason when this frame ended the tunnel
  bool behind = false;
  {
    base::MutexLock lk(mu_);
    if (ended_) return;  // after the end nothing more reaches the reader
    // Must come before the watermark test, or frames the reader has already taken would count
    // against it.
    reclaimLocked();
    if (isTerminalProviderTunnelFrame(frame.get())) {
      ended = terminalReason(frame->kind());
      endLocked(ended, frame);
    } else if (!sizes_.empty() && bytes_ + cost > watermark) {
      ended = kReleaseTunnelReaderBehind;
      behind = true;
      endLocked(ended, errorFrame(*this, kTunnelReaderBehindError));
    } else {
      pending_.push_back(pendingFrame{frame, false});
      sizes_.push_back(cost);
      bytes_ += cost;
    }
  }
  if (!ended.empty()) releaseLease(ended);
  if (behind) {
    if (counters) counters->tunnelsReaderBehind.fetch_add(1, std::memory_order_relaxed);
    sendCancel();
  }
  // Runs after the lease release, so that the terminal frame cannot be read while the lease is
  // still held. Moving it up would break that order for the reader.
  flush();
}

void providerTunnelShared::endLink(const std::string& error) {
  const std::string reason = terminalReason(orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  {
    base::MutexLock lk(mu_);
    // When the tunnel has ended already, this returns without a second lease release. Both a
    // failed send and the end of the link can lead here, in either order.
    if (!endLocked(reason, errorFrame(*this, error))) return;
  }
  releaseLease(reason);
  flush();
}

void providerTunnelShared::close() {
  bool ended = false;
  {
    base::MutexLock lk(mu_);
    // No final frame is passed: the caller closed the tunnel itself, so the reader sees only the
    // end of the queue.
    ended = endLocked(kReleaseTunnelClosed, nullptr);
    pending_.clear();  // the caller is gone: what was not queued yet stays out
  }
  if (ended) releaseLease(kReleaseTunnelClosed);
  // Done even when the tunnel had ended before, because the clear above may have removed the
  // terminal frame that would have closed the queue in flush. It stays outside mu_, since closing
  // can run the reader's notify function.
  out->Close();
}

// Moves pending_ into the queue one frame at a time, dropping mu_ around each put. If a second
// thread accepts frame 2 while the first is putting frame 1, it sees flushing_ and leaves; the
// first finds frame 2 when it takes the lock again. The emptiness test and the reset of flushing_
// happen under one hold of the lock, so no accepted frame is left behind.
void providerTunnelShared::flush() {
  base::MutexLock lk(mu_);
  if (flushing_) return;  // the caller that is flushing puts this frame too, in order
  flushing_ = true;
  while (!pending_.empty()) {
    pendingFrame p = std::move(pending_.front());
    pending_.pop_front();
    // While it is being put, the frame is in neither pending_ nor, yet, the queue. Without this
    // count reclaimLocked would take it for read and forget its bytes. Between the put and the
    // decrement it may count twice, which only delays the reclaim.
    ++putting_;
    lk.Unlock();
    // The queue has no bound in frames: this fails only once it is closed.
    (void)out->TryOffer(p.frame);
    // Only after the put above, since a closed queue would refuse the terminal frame.
    if (p.last) out->Close();
    lk.Lock();
    --putting_;
  }
  flushing_ = false;
}

// Called without mu_, by whichever caller got true from endLocked, so a tunnel releases its lease
// at most once.
void providerTunnelShared::releaseLease(const std::string& reason) const {
  if (leaseID != 0 && queue) queue->releaseLease(leaseID, reason);
}

void providerTunnelShared::sendCancel() const {
  // The link is held weakly, so a node entry that is gone means no cancel is sent and none is
  // counted.
  auto entry = link.lock();
  if (!entry || !entry->Client) return;
  CancelRunRequest req;
  req.RunID = runID;
  req.Adapter = adapter;
  req.Target = target;
  req.SessionID = sessionID;
  // Never waits: this runs on the node link's receive thread.
  entry->Client->SendAsync(BuildCancelRunRequest(req), [](const base::Status&) {});
  // Counts cancels handed to the client; the outcome of the write is ignored.
  if (counters) counters->cancelsSent.fetch_add(1, std::memory_order_relaxed);
}

std::string providerTunnelShared::releaseReason() const {
  base::MutexLock lk(mu_);
  return reason_;
}

size_t providerTunnelShared::queuedBytes() {
  base::MutexLock lk(mu_);
  // Brings the count up to date first, which is why this method is not const: frames read since
  // the last delivery are still included in bytes_.
  reclaimLocked();
  return bytes_;
}

// ---- Handle ----

ProviderTunnelHandle::~ProviderTunnelHandle() { Close(); }

void ProviderTunnelHandle::Close() {
  closeOnce_.Run([this] {
    if (close_) close_();
  });
}

void ProviderTunnelHandle::SetHeaders(StringMap headers) {
  std::lock_guard lk(headersMu_);
  headers_ = std::move(headers);
}

std::optional<StringMap> ProviderTunnelHandle::Headers() const {
  std::lock_guard lk(headersMu_);
  // Returns a copy made under the lock, so a later SetHeaders does not change what the caller
  // holds.
  return headers_;
}

std::chrono::nanoseconds ProviderTunnelHandle::WaitTimeout() const { return waitTimeoutFor(TimeoutSec); }

std::string ProviderTunnelHandle::releaseReason() const { return shared_ ? shared_->releaseReason() : std::string(); }

size_t ProviderTunnelHandle::queuedBytes() const { return shared_ ? shared_->queuedBytes() : 0; }

bool isTerminalProviderTunnelFrame(const orvex::ProviderTunnelFrame* frame) {
  if (frame == nullptr) return false;
  return frame->kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_END ||
         frame->kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR;
}

// ---- Building and opening ----

base::Result<builtProviderTunnelRequest> buildProviderTunnelRequest(const SubmitProviderTunnelRequest& request,
                                                                    const std::string& adapter,
                                                                    const std::string& target) {
  builtProviderTunnelRequest built;
  built.RunID = request.RunID.empty() ? NewRunID() : request.RunID;
  auto& msg = built.Request;
  if (request.BuildBody) {
    // Called with the final target, which on the queued path is known only after admission. An
    // error here therefore has to give back a lease that is already held; dispatchAdmittedTunnel
    // does that.
    auto body = request.BuildBody(target);
    if (!body.ok()) return body.error();
    msg.set_body(std::move(*body));
  } else {
    msg.set_body(request.Body);
  }
  msg.set_run_id(built.RunID);
  // Run id "r1" gives tunnel id "r1-tunnel". This is the key under which openProviderTunnel
  // subscribes and by which route finds the tunnel, so frames must come back with the same id.
  msg.set_tunnel_id(built.RunID + kTunnelIDSuffix);
  msg.set_adapter(adapter);
  msg.set_target(target);
  msg.set_method(request.Method);
  msg.set_path(request.Path);
  msg.set_stream(request.Stream);
  // An absent map and an empty one look the same on the wire: both leave the field without
  // entries.
  if (request.Headers) {
    auto* h = msg.mutable_headers();
    for (const auto& [k, v] : *request.Headers) (*h)[k] = v;
  }
  if (request.Metadata) {
    auto* m = msg.mutable_metadata();
    for (const auto& [k, v] : *request.Metadata) (*m)[k] = v;
  }
  msg.set_timeout_sec(wireTimeoutSec(request.TimeoutSec));
  msg.set_session_id(NormalizeSessionID(request.SessionID));
  return built;
}

base::Result<std::shared_ptr<ProviderTunnelHandle>> Service::openProviderTunnel(
    const node::NodeEntryPtr& entry, const orvex::ProviderTunnelRequest& tunnelRequest,
    const SubmitProviderTunnelRequest& callerRequest, const std::string& queueReason, uint64_t leaseID,
    const std::string& providerID, const std::string& providerType, const std::string& executionPath) {
  // Both error returns of this function come before the tunnel is subscribed, so a failure leaves
  // nothing to undo here.
  if (!entry || !entry->Client) return ErrNodeClientNotConnected;
  auto shared = std::make_shared<providerTunnelShared>(
      tunnelRequest.run_id(), tunnelRequest.tunnel_id(),
      callerRequest.WatermarkBytes > 0 ? callerRequest.WatermarkBytes : GetStreamLimits().TunnelWatermarkBytes);
  shared->nodeID = entry->NodeID;
  shared->adapter = tunnelRequest.adapter();
  shared->target = tunnelRequest.target();
  shared->sessionID = tunnelRequest.session_id();
  shared->link = entry;
  shared->leaseID = leaseID;
  // A direct tunnel has lease id 0 and gets no queue, which turns releaseLease into a no-op.
  shared->queue = leaseID != 0 ? queue_ : nullptr;
  shared->counters = streamCounters_;

  // Routed to before the request leaves, so that no early frame is lost;
  // known to the link's work before it leaves, so that the link's end
  // reaches it whenever it comes.
  if (!entry->Client->IsAlive()) return link::ErrNotConnected;  // a lease is the caller's to release
  auto unsubscribe = tunnels_->subscribe(tunnelRequest.tunnel_id(), shared);
  links_->addTunnel(entry, shared);
  // Never waits for the link: written at once when the link is idle, else
  // by its writer. A write that fails ends the tunnel with the error (and
  // frees its lease), as the link's end would.
  std::weak_ptr<providerTunnelShared> weak = shared;
  entry->Client->SendAsync(tunnelRequest, [weak](const base::Status& st) {
    if (st.ok()) return;
    if (auto s = weak.lock()) s->endLink(fmt::format("sending the tunnel request: {}", st.error().Message()));
  });

  auto h = std::make_shared<ProviderTunnelHandle>();
  h->RunID = tunnelRequest.run_id();
  h->NodeID = entry->NodeID;
  h->NodeLabel = node::DisplayLabel(entry);
  h->ModelGroupKey = callerRequest.ModelGroupKey;
  h->EstimatedInputTokens = callerRequest.EstimatedInputTokens;
  h->ContextClass = callerRequest.ContextClass;
  h->Adapter = tunnelRequest.adapter();
  h->Target = tunnelRequest.target();
  h->SessionID = tunnelRequest.session_id();
  h->TimeoutSec = tunnelRequest.timeout_sec();
  h->Background = false;
  h->ProviderID = providerID;
  h->ProviderType = providerType;
  h->ExecutionPath = executionPath;
  h->QueueReason = queueReason;
  h->TunnelID = tunnelRequest.tunnel_id();
  h->frames_ = shared->out;
  h->shared_ = shared;
  // Unsubscribing first stops the router from finding the tunnel before it is closed. The function
  // owns the tunnel but does not refer to the handle, so there is no ownership cycle.
  h->close_ = [shared, unsubscribe = std::move(unsubscribe)] {
    unsubscribe();
    shared->close();
  };
  return h;
}

// ---- Submission ----

base::Result<std::shared_ptr<ProviderTunnelHandle>> dispatchAdmittedTunnel(
    Service& svc, const SubmitProviderTunnelRequest& request, const std::string& adapter, const std::string& target,
    const candidateNode& selected, const std::string& queueReason, queueReservation& reservation) {
  auto built = buildProviderTunnelRequest(request, adapter, target);
  if (!built.ok()) {
    // Until handOff, each failure path has to release the lease itself, with a reason that tells
    // which step failed.
    reservation.release(kReleaseBuildError);
    return built.error();
  }
  // Ties the run id to the lease before anything is sent, so a refused id never reaches the node.
  if (!reservation.track(built->RunID)) {
    reservation.release(kReleaseDuplicateRun);
    return runInFlightError(built->RunID);
  }
  auto h = svc.openProviderTunnel(selected.entry, built->Request, request, queueReason, reservation.leaseID(),
                                  selected.providerID, selected.providerType, selected.executionPath);
  if (!h.ok()) {
    reservation.release(kReleaseSendError);
    return h.error();
  }
  // The tunnel's release action owns the lease from now on.
  reservation.handOff();
  return h;
}

base::Result<std::shared_ptr<ProviderTunnelResult>> Service::SubmitProviderTunnel(const base::Context& ctx,
                                                                                 SubmitProviderTunnelRequest request) {
  // All three conditions are needed for the queued path. A pool request with an empty
  // ModelGroupKey, or a service without a queue, takes the direct path and holds no lease.
  if (!(request.ProviderPool && !request.ModelGroupKey.empty() && queue_)) {
    auto entry = ResolveNode(request.NodeRef);
    if (!entry.ok()) return entry.error();
    auto built = buildProviderTunnelRequest(request, request.Adapter, request.Target);
    if (!built.ok()) return built.error();
    auto h = openProviderTunnel(*entry, built->Request, request, kQueueReasonDispatched, /*leaseID=*/0, "", "", "");
    if (!h.ok()) return h.error();
    return std::shared_ptr<ProviderTunnelResult>(std::move(*h));
  }

  // The run id is known (and held) before admission: a second tunnel or run
  // under an id already in flight is refused before it takes a slot.
  if (request.RunID.empty()) request.RunID = NewRunID();
  // Must stay in scope to the end of the function: its destructor gives the id back. On success
  // the lease already tracks the id by then, so it is covered without a gap.
  auto claim = claimRunID(queue_, request.RunID);
  if (!claim.ok()) return claim.error();

  SubmitRunRequest admission;
  admission.NodeRef = request.NodeRef;
  admission.ModelGroupKey = request.ModelGroupKey;
  admission.Adapter = request.Adapter;
  admission.Target = request.Target;
  admission.MaxQueue = request.MaxQueue;
  admission.QueueTimeoutMS = request.QueueTimeoutMS;
  admission.EstimatedInputTokens = request.EstimatedInputTokens;
  admission.ContextClass = request.ContextClass;
  admission.ProviderPool = true;

  auto resolved = resolveQueueCandidates(admission);
  if (!resolved.ok()) return resolved.error();
  // Only the exact text "long" counts; "Long" or an empty class is handled as a normal request.
  const bool long_ = request.ContextClass == "long";
  const groupPolicy policy = runtimeConfigSnapshot().providerPoolPolicy;
  auto admitted = queue_->admitWithReason(ctx, request.ModelGroupKey, request.Adapter, request.Target,
                                          std::move(resolved->candidates), policy,
                                          resolveQueueCandidatesClosure(admission), long_, /*providerPool=*/true);
  if (!admitted.ok()) return admitted.error();
  const candidateNode& selected = admitted->candidate;
  queueReservation reservation = newQueueReservation(queue_, selected);
  // An empty field in the admitted candidate keeps the caller's value. If the request names target
  // "a" and the candidate serves "b", then "b" goes into the message and to BuildBody.
  const std::string adapter = selected.adapter.empty() ? request.Adapter : selected.adapter;
  const std::string target = selected.servedTarget.empty() ? request.Target : selected.servedTarget;
  auto h = dispatchAdmittedTunnel(*this, request, adapter, target, selected, admitted->reason, reservation);
  if (!h.ok()) return h.error();
  return std::shared_ptr<ProviderTunnelResult>(std::move(*h));
}

void Service::RouteProviderTunnelFrame(const std::shared_ptr<const orvex::ProviderTunnelFrame>& frame) {
  if (tunnels_) tunnels_->route(frame);
}

}  // namespace orvex::dispatch
