#include "orvex/dispatch/provider_tunnel.h"

#include <system_error>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/provider_pool.h"
#include "orvex/dispatch/queue_reservation.h"
#include "orvex/dispatch/service.h"

namespace orvex::dispatch {
namespace {

// How often the forwarder looks again for a frame, yielding in between,
// before it goes to sleep: frames of one answer come in bursts, and a sleeping
// forwarder costs the routing thread a wake-up.
constexpr int kForwarderSpins = 64;

using base::ChanStatus;

// The tunnel's forwarder task: moves frames from the router subscription to
// the handle's frame queue until a terminal frame has been delivered or the
// handle is closed, then closes the frame queue. It holds only the shared
// state, never the handle or the service.
// The frame that ends a tunnel whose node's link has ended.
ProviderTunnelFramePtr linkEndFrame(const providerTunnelShared& s) {
  auto f = std::make_shared<orvex::ProviderTunnelFrame>();
  f->set_run_id(s.runID);
  f->set_tunnel_id(s.tunnelID);
  f->set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  f->set_error(s.linkError());
  f->set_node_id(s.nodeID);
  f->set_timestamp(base::UnixNanos());
  return f;
}

// The tunnel's forwarder task: moves frames from the router subscription to
// the handle's frame queue until a terminal frame has been delivered, the
// node's link has ended (what it sent before, then an ERROR frame) or the
// handle is closed, then closes the frame queue. It holds only the shared
// state, never the handle or the service.
void forwardTunnelFrames(const std::shared_ptr<providerTunnelShared>& s) {
  ProviderTunnelFrameQueue& in = *s->in->ch;
  ProviderTunnelFrameQueue& out = *s->out;
  const std::stop_token done = s->done.Token();
  const std::stop_token linkDown = s->linkDown.Token();
  while (true) {
    if (done.stop_requested()) {
      s->release("tunnel-closed");
      break;
    }
    ProviderTunnelFramePtr frame;
    ChanStatus st = in.TryTake(frame);
    for (int i = 0; st != ChanStatus::kOk && i < kForwarderSpins && !done.stop_requested(); ++i) {
      std::this_thread::yield();
      st = in.TryTake(frame);
    }
    if (st != ChanStatus::kOk && linkDown.stop_requested()) {
      // Everything the node sent has been forwarded: the caller learns why
      // nothing more comes.
      frame = linkEndFrame(*s);
      st = ChanStatus::kOk;
    }
    if (st != ChanStatus::kOk) st = in.Take(frame, {done, linkDown});
    if (st != ChanStatus::kOk) {  // the subscription queue is never closed: done or linkDown was raised
      if (done.stop_requested()) {
        s->release("tunnel-closed");
        break;
      }
      continue;  // linkDown: drain, then the ERROR frame
    }
    const bool terminal = isTerminalProviderTunnelFrame(frame.get());
    const auto kind = frame->kind();
    if (out.Offer(frame, {done}) != ChanStatus::kOk) {  // closed while the frame waited for room
      s->release("tunnel-closed");
      break;
    }
    if (terminal) {
      s->release("tunnel-" + orvex::ProviderTunnelFrameKind_Name(kind));
      break;
    }
  }
  out.Close();
}

}  // namespace

// ---- Router ----

std::shared_ptr<providerTunnelRouter> newProviderTunnelRouter() {
  return std::shared_ptr<providerTunnelRouter>(new providerTunnelRouter());
}

providerTunnelRouter::subscription providerTunnelRouter::subscribe(const std::string& tunnelID, size_t buffer) {
  auto sub = std::make_shared<providerTunnelSub>(buffer);
  {
    base::MutexLock lk(mu_);
    subs_[tunnelID] = sub;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<providerTunnelRouter> self = weak_from_this();
  auto unsubscribe = [self, tunnelID, sub, once] {
    if (once->exchange(true)) return;
    if (auto router = self.lock()) router->unsubscribe(tunnelID, sub);
    sub->done.Raise();
  };
  return subscription{sub, std::move(unsubscribe)};
}

void providerTunnelRouter::unsubscribe(const std::string& tunnelID, const std::shared_ptr<providerTunnelSub>& sub) {
  base::MutexLock lk(mu_);
  // Only this very subscriber: a later subscription under the same id stays.
  if (auto it = subs_.find(tunnelID); it != subs_.end() && it->second == sub) subs_.erase(it);
}

void providerTunnelRouter::route(const ProviderTunnelFramePtr& frame) {
  if (!frame) return;
  std::shared_ptr<providerTunnelSub> sub;
  {
    base::MutexLock lk(mu_);
    auto it = subs_.find(frame->tunnel_id());
    if (it == subs_.end()) return;  // nobody listens: dropped
    sub = it->second;
  }
  // Wait for room, or for the subscription to end (the frame is then
  // discarded). No lock is held meanwhile.
  ProviderTunnelFramePtr f = frame;
  (void)sub->ch->Offer(f, {sub->done.Token()});
}

size_t providerTunnelRouter::subscriberCount() const {
  base::MutexLock lk(mu_);
  return subs_.size();
}

// ---- Shared tunnel state and handle ----

void providerTunnelShared::release(const std::string& reason) {
  if (released_.exchange(true)) return;
  {
    std::lock_guard lk(reasonMu_);
    reason_ = reason;
  }
  if (leaseID != 0 && queue) queue->releaseLease(leaseID, reason);
}

void providerTunnelShared::endLink(const std::string& error) {
  {
    std::lock_guard lk(reasonMu_);
    if (linkDown.Raised()) return;
    linkError_ = error;
  }
  linkDown.Raise();
}

std::string providerTunnelShared::linkError() const {
  std::lock_guard lk(reasonMu_);
  return linkError_;
}

std::string providerTunnelShared::releaseReason() const {
  std::lock_guard lk(reasonMu_);
  return reason_;
}

ProviderTunnelHandle::~ProviderTunnelHandle() { Close(); }

void ProviderTunnelHandle::Close() {
  std::call_once(closeOnce_, [this] {
    if (close_) close_();
    // Returns at once when called by the forwarder itself.
    if (forwarder_) forwarder_->Wait();
  });
}

void ProviderTunnelHandle::SetHeaders(StringMap headers) {
  std::lock_guard lk(headersMu_);
  headers_ = std::move(headers);
}

std::optional<StringMap> ProviderTunnelHandle::Headers() const {
  std::lock_guard lk(headersMu_);
  return headers_;
}

std::chrono::nanoseconds ProviderTunnelHandle::WaitTimeout() const { return waitTimeoutFor(TimeoutSec); }

std::string ProviderTunnelHandle::releaseReason() const { return shared_ ? shared_->releaseReason() : std::string(); }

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
    auto body = request.BuildBody(target);
    if (!body.ok()) return body.error();
    msg.set_body(std::move(*body));
  } else {
    msg.set_body(request.Body);
  }
  msg.set_run_id(built.RunID);
  msg.set_tunnel_id(built.RunID + kTunnelIDSuffix);
  msg.set_adapter(adapter);
  msg.set_target(target);
  msg.set_method(request.Method);
  msg.set_path(request.Path);
  msg.set_stream(request.Stream);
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
  if (!entry || !entry->Client) return ErrNodeClientNotConnected;
  auto shared = std::make_shared<providerTunnelShared>();
  shared->runID = tunnelRequest.run_id();
  shared->tunnelID = tunnelRequest.tunnel_id();
  shared->nodeID = entry->NodeID;
  shared->leaseID = leaseID;
  shared->queue = leaseID != 0 ? queue_ : nullptr;
  shared->out = std::make_shared<ProviderTunnelFrameQueue>(kProviderTunnelBuffer);

  // Subscribed before the request leaves, so that no early frame is lost;
  // known to the link's work before it leaves, so that the link's end
  // reaches it whenever it comes.
  auto sub = tunnels_->subscribe(tunnelRequest.tunnel_id(), kProviderTunnelBuffer);
  shared->in = sub.sub;
  links_->addTunnel(entry, shared);
  if (auto st = sendToNode(entry, tunnelRequest); !st.ok()) {
    sub.unsubscribe();
    return st.error();  // a lease is the caller's to release
  }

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
  h->close_ = [shared, unsubscribe = sub.unsubscribe] {
    shared->done.Raise();
    unsubscribe();
    shared->release("tunnel-closed");
  };
  try {
    h->forwarder_ = base::ThreadCache::Default().Run([shared] { forwardTunnelFrames(shared); });
  } catch (const std::system_error& e) {
    h->close_();
    h->close_ = nullptr;
    return base::Error(fmt::format("start tunnel forwarder: {}", e.what()));
  }
  return h;
}

// ---- Submission ----

base::Result<std::shared_ptr<ProviderTunnelHandle>> dispatchAdmittedTunnel(
    Service& svc, const SubmitProviderTunnelRequest& request, const std::string& adapter, const std::string& target,
    const candidateNode& selected, const std::string& queueReason, queueReservation& reservation) {
  auto built = buildProviderTunnelRequest(request, adapter, target);
  if (!built.ok()) {
    reservation.release(kReleaseBuildError);
    return built.error();
  }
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
  const bool long_ = request.ContextClass == "long";
  const groupPolicy policy = runtimeConfigSnapshot().providerPoolPolicy;
  auto admitted = queue_->admitWithReason(ctx, request.ModelGroupKey, request.Adapter, request.Target,
                                          std::move(resolved->candidates), policy,
                                          resolveQueueCandidatesClosure(admission), long_, /*providerPool=*/true);
  if (!admitted.ok()) return admitted.error();
  const candidateNode& selected = admitted->candidate;
  queueReservation reservation = newQueueReservation(queue_, selected);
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
