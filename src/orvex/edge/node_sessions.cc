#include "orvex/edge/node_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "orvex/dispatch/dispatch.h"
#include "orvex/dispatch/edge_wiring.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/node_tls.h"
#include "orvex/events/bus.h"
#include "orvex/link/stream.h"
#include "orvex/link/tls_stream.h"

namespace orvex::edge {

namespace {

constexpr int kWorkers = 2;
// Summary lines beyond this many sources in one interval are summed up as
// "other sources".
constexpr size_t kMaxSummarySubjects = 256;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The source address of "host:port" or "[v6]:port": the host.
std::string sourceOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

// A link that has not registered yet. state goes from waiting to done
// exactly once: by its RegisterRequest, another first message, its
// deadline, its end, being dropped for a newer link, or the sessions' Stop.
// A wrong token moves it from done to held (its refusal held back), and
// from held to done once more: by the hold's end, its end, being dropped,
// or Stop.
struct NodeSessions::pendingLink {
  static constexpr int kWaiting = 0;
  static constexpr int kHeld = 1;
  static constexpr int kDone = 2;

  const link::TcpClient* raw = nullptr;
  std::string address;
  std::string source;  // the address without the port
  uint64_t seq = 0;    // arrival order; set once under the sessions' mu_
  std::atomic<int> state{kWaiting};
  base::TimerService::Handle timer;  // the registration deadline; set before the link starts
  base::Mutex mu;
  base::TimerService::Handle holdTimer GUARDED_BY(mu);  // a wrong token's held refusal
  std::string nodeID GUARDED_BY(mu);  // set once registered
  // The link's one strong reference while it waits. The link's listeners
  // hold this record, so whoever ends the wait takes the reference out.
  std::shared_ptr<link::TcpClient> hold GUARDED_BY(mu);

  std::shared_ptr<link::TcpClient> take() {
    base::MutexLock lk(mu);
    return std::move(hold);
  }

  // Ends the wait for the RegisterRequest (waiting to done).
  bool finish() {
    int expected = kWaiting;
    return state.compare_exchange_strong(expected, kDone);
  }

  // Ends a wait or a hold (waiting or held to done), stopping its timers.
  bool release() {
    int s = state.load();
    while (s != kDone) {
      if (state.compare_exchange_weak(s, kDone)) {
        timer.Stop();
        base::MutexLock lk(mu);
        holdTimer.Stop();
        return true;
      }
    }
    return false;
  }
};

std::string PeerAddress(link::TcpClient& client) {
  const int fd = LinkSocket(client);
  if (fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

NodeSessions::NodeSessions(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                           std::shared_ptr<dispatch::Service> service, std::shared_ptr<events::Bus> bus,
                           std::shared_ptr<node::Registry> registry, std::shared_ptr<Metrics> metrics)
    : opts_(std::move(opts)),
      service_(std::move(service)),
      bus_(std::move(bus)),
      registry_(std::move(registry)),
      metrics_(std::move(metrics)),
      cfg_(std::move(cfg)),
      rng_(std::random_device{}()),
      penalties_(opts_.wrongTokens),
      tls_(opts_.tls) {
  base::MutexLock lk(mu_);
  syncHistoryLocked(cfg_.get());
}

NodeSessions::~NodeSessions() { Stop(); }

base::Result<std::shared_ptr<NodeSessions>> NodeSessions::Start(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                                                                std::shared_ptr<dispatch::Service> service,
                                                                std::shared_ptr<events::Bus> bus,
                                                                std::shared_ptr<node::Registry> registry,
                                                                std::shared_ptr<Metrics> metrics) {
  std::shared_ptr<NodeSessions> s(
      new NodeSessions(opts, std::move(cfg), std::move(service), std::move(bus), std::move(registry),
                       metrics ? std::move(metrics) : std::make_shared<Metrics>()));
  for (int i = 0; i < kWorkers; i++) s->workers_.emplace_back([raw = s.get()] { raw->workLoop(); });
  link::ParserMap parsers = dispatch::EdgeParserMap();
  for (auto& [name, parser] :
       link::MakeParserMap<orvex::RegisterRequest, orvex::NodeConfigRefreshResponse, orvex::Heartbeat>()) {
    parsers[name] = parser;
  }
  std::weak_ptr<NodeSessions> weak = s;
  link::TcpLinkOptions lo{.intervalSec = opts.heartbeatIntervalSec, .waitSec = opts.heartbeatWaitSec,
                          .parserMap = parsers};
  if (opts.tls) {
    // The handshake runs on each link's reader, within the registration deadline.
    lo.wrap = link::TlsAcceptWrap(
        [weak]() -> std::shared_ptr<const link::TlsContext> {
          auto self = weak.lock();
          if (!self) return nullptr;
          base::MutexLock lk(self->mu_);
          return self->tls_;
        },
        opts.registrationTimeout);
    lo.onAcceptError = [](const base::Error& err) { spdlog::warn("node listener: {}", err.Message()); };
  }
  auto listener = link::TcpListener::Listen(
      opts.host, opts.port, std::move(lo),
      [weak](std::shared_ptr<link::TcpClient> client) {
        if (auto self = weak.lock()) {
          self->onAccept(client);
        } else {
          (void)client->Close();
        }
      });
  if (!listener.ok()) {
    s->Stop();
    return base::Error(fmt::format("node listener on {}:{}: {}", opts.host, opts.port, listener.error().Message()));
  }
  s->port_ = (*listener)->Port();
  s->listener_ = std::move(*listener);
  s->armSummary();
  return s;
}

void NodeSessions::workLoop() {
  std::function<void()> task;
  while (tasks_.Take(task) == base::ChanStatus::kOk) {
    task();
    task = nullptr;
  }
}

void NodeSessions::post(std::function<void()> task) {
  if (tasks_.Offer(task) != base::ChanStatus::kOk) task();  // closed: run it here
}

void NodeSessions::onAccept(const std::shared_ptr<link::TcpClient>& client) {
  auto p = std::make_shared<pendingLink>();
  p->raw = client.get();
  p->address = PeerAddress(*client);
  p->source = sourceOf(p->address);
  // Nothing but a RegisterRequest is expected yet: the reader (not started
  // yet) takes no larger frame until the node has registered.
  client->SetMaxFrameBytes(opts_.maxRegisterFrameBytes);
  {
    base::MutexLock lk(mu_);
    if (linkLoop_) client->UseReadLoop(linkLoop_);
  }
  {
    base::MutexLock lk(p->mu);
    p->hold = client;
  }
  if (stopped_.load()) {
    metrics_->Registration("shutting_down");
    post([client] { (void)client->Close(); });
    return;
  }
  // Beyond a cap the newcomer takes the place of one of the oldest waiting
  // links: a node registers as soon as it connects, so it is rarely among
  // the oldest, while silent links age into them.
  std::shared_ptr<pendingLink> dropped;
  const char* label = nullptr;
  {
    base::MutexLock lk(mu_);
    int64_t fromSource = 0;
    for (const auto& [raw, q] : pending_) fromSource += q->source == p->source ? 1 : 0;
    if (fromSource >= opts_.maxPendingPerSource) {
      dropped = dropOldestLocked(p->source);
      label = "too_many_pending_source";
    } else if (static_cast<int64_t>(pending_.size()) >= opts_.maxPendingLinks) {
      dropped = dropOldestLocked("");
      label = "too_many_pending";
    }
    p->seq = ++pendingSeq_;
    pending_[client.get()] = p;
    setPendingGaugeLocked();
  }
  if (dropped && dropped->release()) {
    metrics_->Registration(label);
    note(summaryKind::kPendingDropped, dropped->source);
    // Closed here, on the accept thread: accepting slows down to the pace
    // links can be closed, so a flood cannot pile up closing links (and
    // their threads).
    if (auto c = dropped->take()) (void)c->Close();
  }
  std::weak_ptr<NodeSessions> weak = weak_from_this();
  // The deadline is armed before any listener can run, so that they see it.
  p->timer = base::TimerService::Default().After(opts_.registrationTimeout, [weak, p] {
    if (auto self = weak.lock()) self->onDeadline(p);
  });
  link::AddListenerTyped<orvex::RegisterRequest>(
      *client, [weak, p](const std::shared_ptr<const orvex::RegisterRequest>& req) {
        if (auto self = weak.lock()) self->onRegisterRequest(p, *req);
      });
  // Anything but a RegisterRequest first closes the link; once registered
  // these guards do nothing.
  for (const char* name : {"orvex.RunEvent", "orvex.ProviderTunnelFrame", "orvex.EdgeNodeEvent", "orvex.Heartbeat"}) {
    auto guard = [weak, p, name](const link::MessagePtr&) {
      if (p->state.load() != 0) return;
      if (auto self = weak.lock()) self->onFirstMessageNotRegister(p, name);
    };
    // Tunnel frames are routed on the reader thread (inline): their guard
    // is an inline listener too.
    if (std::string_view(name) == "orvex.ProviderTunnelFrame") {
      client->AddInlineListener(name, guard);
    } else {
      client->AddListener(name, guard);
    }
  }
  client->AddDisconnectListener([weak, p](const std::shared_ptr<link::TcpClient>& c) {
    auto self = weak.lock();
    if (!self) return;
    std::string nodeID;
    {
      base::MutexLock lk(p->mu);
      nodeID = p->nodeID;
    }
    if (nodeID.empty()) {
      const link::DisconnectInfo info = c->DisconnectInfo();
      // A TLS handshake that failed is told at once (not at the deadline).
      if (info.Error.starts_with("tls handshake") && p->state.load() == pendingLink::kWaiting) {
        spdlog::warn("node link from {} closed: {}", p->address, info.Error);
        self->metrics_->Registration("tls_handshake_failed");
      }
      self->onPendingDisconnect(p, info.Reason);
      return;
    }
    self->onSessionEnd(nodeID, p->raw, c->DisconnectInfo().Reason);
  });
}

void NodeSessions::onPendingDisconnect(const std::shared_ptr<pendingLink>& p, const std::string& reason) {
  {
    base::MutexLock lk(mu_);
    auto it = pending_.find(p->raw);
    if (it != pending_.end() && it->second == p) pending_.erase(it);
    setPendingGaugeLocked();
  }
  if (p->release() && reason == "tcp_packet_too_large") {
    metrics_->Registration("frame_too_large");
    note(summaryKind::kFrameTooLarge, p->source);
  }
  (void)p->take();
}

std::shared_ptr<NodeSessions::pendingLink> NodeSessions::dropOldestLocked(const std::string& source) {
  std::vector<std::shared_ptr<pendingLink>> candidates;
  for (const auto& [raw, q] : pending_) {
    if (source.empty() || q->source == source) candidates.push_back(q);
  }
  if (candidates.empty()) return nullptr;
  // One of the oldest half, at random: an attacker cannot tell which of its
  // links goes next, nor push a newcomer out by a burst of its own.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
  const size_t oldest = std::max<size_t>(1, candidates.size() / 2);
  auto victim = candidates[std::uniform_int_distribution<size_t>(0, oldest - 1)(rng_)];
  pending_.erase(victim->raw);
  return victim;
}

void NodeSessions::setPendingGaugeLocked() { metrics_->SetPendingLinks(static_cast<int64_t>(pending_.size())); }

void NodeSessions::onDeadline(const std::shared_ptr<pendingLink>& p) {
  if (!p->finish()) return;
  {
    base::MutexLock lk(mu_);
    pending_.erase(p->raw);
    setPendingGaugeLocked();
  }
  spdlog::warn("node link from {} closed: no RegisterRequest within {}ms", p->address,
               opts_.registrationTimeout.count());
  metrics_->Registration("deadline");
  if (auto client = p->take()) post([client] { (void)client->Close(); });
}

void NodeSessions::onFirstMessageNotRegister(const std::shared_ptr<pendingLink>& p, const std::string& typeName) {
  if (!p->finish()) return;
  p->timer.Stop();
  {
    base::MutexLock lk(mu_);
    pending_.erase(p->raw);
    setPendingGaugeLocked();
  }
  spdlog::warn("node link from {} closed: first message was {}, not a RegisterRequest", p->address, typeName);
  metrics_->Registration("not_registered");
  if (auto client = p->take()) post([client] { (void)client->Close(); });
}

std::optional<NodeConf> NodeSessions::findByToken(const std::string& token) const {
  std::shared_ptr<const EdgeConfig> cfg;
  {
    base::MutexLock lk(mu_);
    cfg = cfg_;
  }
  if (!cfg || token.empty()) return std::nullopt;
  // Digests of one length: the comparison costs the same for any token, and
  // every configured one is compared so the time taken does not tell which
  // one (if any) matched.
  const TokenDigest digest = DigestToken(token);
  std::optional<NodeConf> found;
  for (const auto& n : cfg->nodes) {
    if (DigestEquals(n.tokenDigest, digest) && !found) found = n;
  }
  return found;
}

void NodeSessions::onRegisterRequest(const std::shared_ptr<pendingLink>& p, const orvex::RegisterRequest& req) {
  if (!p->finish()) return;  // a second RegisterRequest, or one after the deadline
  p->timer.Stop();
  {
    base::MutexLock lk(mu_);
    pending_.erase(p->raw);
    setPendingGaugeLocked();
  }
  std::shared_ptr<link::TcpClient> client = p->take();
  if (!client) return;
  if (stopped_.load()) {
    refuse(p, client, kReasonShuttingDown, "shutting_down");
    return;
  }
  std::optional<NodeConf> node = findByToken(req.token());
  if (!node) {
    // The refusal is held back (the link keeps its place among the waiting
    // ones, so one source cannot try more than its share at once); it is
    // counted now and summed up in the log.
    metrics_->Registration("unknown_token");
    note(summaryKind::kWrongToken, p->source);
    std::chrono::milliseconds delay{0};
    {
      // Held from here: whoever ends the hold (its timer, the link's end, a
      // newer link, Stop) takes the link out of the record.
      base::MutexLock lk(p->mu);
      p->hold = client;
    }
    bool stopping = false;
    {
      base::MutexLock lk(mu_);
      delay = penalties_.OnWrongToken(p->source, std::chrono::steady_clock::now());
      metrics_->SetPenalizedSources(static_cast<int64_t>(penalties_.Size()));
      stopping = stopped_.load();  // Stop sets it before it takes mu_ to close the pending links
      if (!stopping) {
        p->state.store(pendingLink::kHeld);
        pending_[p->raw] = p;
        setPendingGaugeLocked();
      }
    }
    if (stopping) {
      if (auto c = p->take()) refuse(p, c, kReasonUnknownToken, "", /*summaryOnly=*/true);
      return;
    }
    std::weak_ptr<NodeSessions> weak = weak_from_this();
    base::MutexLock lk(p->mu);
    // A hold that ended already (state done) finds nothing to do when this fires.
    p->holdTimer = base::TimerService::Default().After(delay, [weak, p] {
      if (auto self = weak.lock()) self->onHoldEnd(p);
    });
    return;
  }
  if (!node->tlsClientName.empty() && !PeerCertificateNames(*client, node->tlsClientName)) {
    refuse(p, client, kReasonClientCertMismatch, "client_cert_mismatch");
    return;
  }
  const std::string& id = node->record->ID;
  bool overLimit = false;
  bool coolingDown = false;
  bool flapped = false;
  std::string oldAddress;
  size_t replacements = 0;
  {
    base::MutexLock lk(mu_);
    const int64_t others = static_cast<int64_t>(sessions_.size()) - (sessions_.contains(id) ? 1 : 0);
    overLimit = others >= opts_.maxLinks;
    const auto now = std::chrono::steady_clock::now();
    flapState& f = flaps_[id];
    while (!f.replacedAt.empty() && now - f.replacedAt.front() >= opts_.linkFlapWindow) f.replacedAt.pop_front();
    if (now < f.coolUntil) {
      coolingDown = true;
    } else if (!overLimit && sessions_.contains(id)) {
      f.replacedAt.push_back(now);
      replacements = f.replacedAt.size();
      if (static_cast<int64_t>(replacements) > opts_.maxLinkReplacements) {
        flapped = coolingDown = true;
        f.coolUntil = now + opts_.linkFlapCooldown;
        f.replacedAt.clear();
        oldAddress = sessions_[id].info.address;
      }
    }
  }
  if (overLimit) {
    refuse(p, client, kReasonTooManyLinks, "too_many_links");
    return;
  }
  if (flapped) {
    spdlog::error(
        "node {} link replaced {} times within {}s: two agents seem to share its token (links from {} and {}); "
        "refusing new links of the node for {}s, its current link stays",
        id, replacements, std::chrono::duration_cast<std::chrono::seconds>(opts_.linkFlapWindow).count(), oldAddress,
        p->address, std::chrono::duration_cast<std::chrono::seconds>(opts_.linkFlapCooldown).count());
    metrics_->NodeLinkFlap(id);
  }
  if (coolingDown) {
    note(summaryKind::kCoolingDown, id);
    refuse(p, client, kReasonCoolingDown, "cooling_down", /*summaryOnly=*/true);
    return;
  }
  completeRegistration(p, client, *node);
}

void NodeSessions::onHoldEnd(const std::shared_ptr<pendingLink>& p) {
  {
    base::MutexLock lk(mu_);
    auto it = pending_.find(p->raw);
    if (it != pending_.end() && it->second == p) pending_.erase(it);
    setPendingGaugeLocked();
  }
  if (!p->release()) return;
  std::shared_ptr<link::TcpClient> client = p->take();
  if (!client) return;
  // The answer and the close are a send: not on the timer's thread.
  post([self = shared_from_this(), p, client] {
    self->refuse(p, client, kReasonUnknownToken, "", /*summaryOnly=*/true);
  });
}

void NodeSessions::refuse(const std::shared_ptr<pendingLink>& p, const std::shared_ptr<link::TcpClient>& client,
                          const std::string& reason, const std::string& label, bool summaryOnly) {
  if (!summaryOnly) spdlog::warn("node refused: {} (address {})", reason, p->address);
  if (!label.empty()) metrics_->Registration(label);
  orvex::RegisterResponse resp;
  resp.set_accepted(false);
  resp.set_reason(reason);
  // The answer is a few bytes into a socket that has carried nothing else
  // the other way: it is written at once, and the link closed right after
  // (a draining close), so a refused link holds no thread beyond this.
  (void)client->Send(resp);
  post([client] { (void)client->Close(); });
}

void NodeSessions::completeRegistration(const std::shared_ptr<pendingLink>& p,
                                        const std::shared_ptr<link::TcpClient>& client, const NodeConf& node) {
  const node::NodeRecord& rec = *node.record;

  // A node that is already connected is replaced: its old link is closed
  // first, so the old link's disconnect (which frees that link's work) has
  // run before the new link can take any.
  std::shared_ptr<link::TcpClient> old;
  {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(rec.ID);
    if (it != sessions_.end() && it->second.client != client) old = it->second.client;
    if (auto h = history_.find(rec.ID); old && h != history_.end()) h->second.replacements++;
  }
  if (old) {
    std::string oldAddress;
    {
      base::MutexLock lk(mu_);
      auto it = sessions_.find(rec.ID);
      if (it != sessions_.end()) oldAddress = it->second.info.address;
    }
    spdlog::warn("node {} connected again from {}; closing its old link from {}", rec.ID, p->address, oldAddress);
    (void)old->Close();
  }

  auto entry = std::make_shared<node::NodeEntry>(rec.ID, rec.Alias, client);
  entry->AgentKind = rec.AgentKind;
  if (node.hasIndex) {
    entry->Index = rec.Index;
    entry->HasIndex = true;
  }
  dispatch::WireNodeLink(client, service_, bus_, registry_, entry);

  // The answer goes out before the node is registered, so that no work
  // reaches it ahead of its configuration.
  orvex::RegisterResponse resp;
  resp.set_accepted(true);
  resp.set_node_id(rec.ID);
  resp.set_alias(rec.Alias);
  *resp.mutable_config() = node.payload;
  // A registered link takes frames of any size the link allows.
  client->SetMaxFrameBytes(link::kMaxPacketSize);
  if (auto st = client->Send(resp); !st.ok()) {
    spdlog::warn("node {} lost before its registration was answered: {}", rec.ID, st.error().Message());
    return;
  }
  {
    base::MutexLock lk(p->mu);
    p->nodeID = rec.ID;
  }
  {
    base::MutexLock lk(mu_);
    session& s = sessions_[rec.ID];
    s.client = client;
    s.entry = entry;
    s.info = SessionInfo{rec.ID, p->address, nowUnix(), std::nullopt};
  }
  registry_->Register(entry);
  if (!client->IsAlive()) {
    // The link ended while it was being registered; its disconnect may have
    // run before the entry was in place.
    registry_->UnregisterEntry(entry);
    base::MutexLock lk(mu_);
    auto it = sessions_.find(rec.ID);
    if (it != sessions_.end() && it->second.client == client) sessions_.erase(it);
    return;
  }
  {
    base::MutexLock lk(mu_);
    if (auto h = history_.find(rec.ID); h != history_.end()) {
      h->second.registrations++;
      h->second.label = entry->DisplayLabel();
    }
  }
  // Requests already waiting for what this node serves take its free slots now.
  service_->HandleNodeRegistered(rec.ID);
  metrics_->Registration("accepted");
  spdlog::info("node registered: id={} alias={} label={} address={}", rec.ID, rec.Alias, entry->DisplayLabel(),
               p->address);
}

void NodeSessions::onSessionEnd(const std::string& nodeID, const link::TcpClient* client, const std::string& reason) {
  {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(nodeID);
    const bool wasCurrent = it != sessions_.end() && it->second.client.get() == client;
    if (wasCurrent) sessions_.erase(it);
    if (auto h = history_.find(nodeID); h != history_.end()) {
      NodeState& st = h->second;
      st.disconnects[reason]++;
      st.lastDisconnectReason = reason;
      st.lastDisconnectAtUnix = nowUnix();
      // A replaced link's end leaves the node connected by its newer link.
      if (wasCurrent) st.offlineSinceUnix = st.lastDisconnectAtUnix;
    }
  }
  metrics_->LinkEnd(reason);
  spdlog::info("node disconnected: id={} reason={}", nodeID, reason);
}

void NodeSessions::SetConfig(std::shared_ptr<const EdgeConfig> cfg) {
  struct refresh {
    std::string nodeID;
    std::shared_ptr<link::TcpClient> client;  // outlives req
    orvex::NodeConfigRefreshRequest msg;
    std::vector<std::string> changed;
    std::unique_ptr<link::Communicator::OutstandingRequest> req;
  };
  std::vector<refresh> refreshes;
  std::vector<std::pair<std::string, std::shared_ptr<link::TcpClient>>> removed;
  {
    base::MutexLock lk(mu_);
    std::shared_ptr<const EdgeConfig> before = cfg_;
    cfg_ = cfg;
    syncHistoryLocked(cfg.get());
    for (auto& [id, s] : sessions_) {
      const NodeConf* now = cfg ? cfg->FindNode(id) : nullptr;
      const NodeConf* was = before ? before->FindNode(id) : nullptr;
      // A node that left the file, or whose token was replaced, must not keep
      // the link it opened: a rotated token is often a leaked one.
      if (now == nullptr || (was != nullptr && !ConstantTimeEquals(was->record->Token, now->record->Token))) {
        removed.emplace_back(id, s.client);
        continue;
      }
      auto changed = ChangedPayloadPaths(was ? was->payload : orvex::NodeConfigPayload{}, now->payload);
      if (changed.empty()) continue;
      refresh r{id, s.client, {}, changed, nullptr};
      r.msg.set_request_id(fmt::format("refresh-{}-{}", ++refreshSeq_, nowUnixNano()));
      *r.msg.mutable_config() = now->payload;
      for (const auto& c : changed) r.msg.add_changed_paths(c);
      s.info.refresh = RefreshState{r.msg.request_id(), std::move(changed), "pending", {}, ""};
      refreshes.push_back(std::move(r));
    }
  }
  for (auto& r : removed) {
    spdlog::info("node {} is no longer configured or its token changed; closing its link", r.first);
    post([client = r.second] { (void)client->Close(); });
  }
  // Every refresh goes out first (none waits to be written), then the
  // answers are awaited with one deadline: the caller hands the new
  // configuration to the dispatcher only once the nodes can serve it (work
  // sent to a provider its node has not set up yet would fail), and a node
  // that does not answer delays no other node's refresh; the whole wait is
  // bounded by the refresh time-out however many nodes are slow.
  std::vector<std::pair<refresh*, base::Error>> failedToSend;
  for (auto& r : refreshes) {
    auto started = r.client->StartRequest(r.msg, orvex::NodeConfigRefreshResponse());
    if (started.ok()) {
      r.req = std::move(*started);
    } else {
      failedToSend.emplace_back(&r, started.error());
    }
  }
  for (auto& [r, err] : failedToSend) recordRefresh(r->nodeID, r->client, r->msg, r->changed, err);
  const auto deadline = std::chrono::steady_clock::now() + opts_.refreshTimeout;
  for (auto& r : refreshes) {
    if (!r.req) continue;
    auto res = r.req->Wait(deadline);
    r.req.reset();
    if (!res.ok()) {
      recordRefresh(r.nodeID, r.client, r.msg, r.changed, res.error());
      continue;
    }
    auto answer = std::dynamic_pointer_cast<const orvex::NodeConfigRefreshResponse>(*res);
    if (!answer) {
      recordRefresh(r.nodeID, r.client, r.msg, r.changed,
                    base::Error(fmt::format("received {}, expected {}", (*res)->GetDescriptor()->full_name(),
                                            orvex::NodeConfigRefreshResponse::descriptor()->full_name())));
      continue;
    }
    recordRefresh(r.nodeID, r.client, r.msg, r.changed, *answer);
  }
}

void NodeSessions::recordRefresh(const std::string& nodeID, const std::shared_ptr<link::TcpClient>& client,
                                 const orvex::NodeConfigRefreshRequest& req, const std::vector<std::string>& changed,
                                 const std::variant<base::Error, orvex::NodeConfigRefreshResponse>& outcome) {
  RefreshState st{req.request_id(), changed, "", {}, ""};
  if (const auto* err = std::get_if<base::Error>(&outcome)) {
    st.status = "no_answer";
    st.error = err->Message();
    spdlog::warn("node {} did not answer its configuration refresh: {}", nodeID, st.error);
  } else {
    const auto& r = std::get<orvex::NodeConfigRefreshResponse>(outcome);
    st.status = orvex::NodeConfigRefreshStatus_Name(r.status());
    st.restartRequiredPaths.assign(r.restart_required_paths().begin(), r.restart_required_paths().end());
    st.error = r.error();
    spdlog::info("node {} answered its configuration refresh: status={} restart_required={} error={}", nodeID,
                 st.status, fmt::join(st.restartRequiredPaths, ","), st.error);
  }
  metrics_->ConfigRefresh(st.status);
  base::MutexLock lk(mu_);
  auto it = sessions_.find(nodeID);
  if (it != sessions_.end() && it->second.client == client) it->second.info.refresh = std::move(st);
}

void NodeSessions::SetLinkLoop(std::shared_ptr<link::ReadLoop> loop) {
  base::MutexLock lk(mu_);
  linkLoop_ = std::move(loop);
}

void NodeSessions::Stop() {
  if (stopped_.exchange(true)) return;
  if (listener_) listener_->Close();
  std::vector<std::shared_ptr<link::TcpClient>> clients;
  {
    base::MutexLock lk(mu_);
    summaryTimer_.Stop();
    for (auto& [raw, p] : pending_) {
      p->release();
      if (auto c = p->take()) clients.push_back(c);
    }
    pending_.clear();
    setPendingGaugeLocked();
    for (auto& [id, s] : sessions_) clients.push_back(s.client);
  }
  for (auto& c : clients) (void)c->Close();
  tasks_.Close();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void NodeSessions::note(summaryKind kind, const std::string& subject) {
  base::MutexLock lk(mu_);
  auto key = std::make_pair(kind, subject);
  if (!summary_.contains(key) && summary_.size() >= kMaxSummarySubjects) key.second = "other sources";
  summary_[key]++;
}

void NodeSessions::armSummary() {
  std::weak_ptr<NodeSessions> weak = weak_from_this();
  base::MutexLock lk(mu_);
  if (stopped_.load()) return;
  summaryTimer_ = base::TimerService::Default().After(opts_.logInterval, [weak] {
    if (auto self = weak.lock()) {
      self->logSummary();
      self->armSummary();
    }
  });
}

void NodeSessions::logSummary() {
  std::map<std::pair<summaryKind, std::string>, uint64_t> counts;
  {
    base::MutexLock lk(mu_);
    counts.swap(summary_);
    penalties_.Prune(std::chrono::steady_clock::now());
    metrics_->SetPenalizedSources(static_cast<int64_t>(penalties_.Size()));
  }
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(opts_.logInterval).count();
  for (const auto& [key, n] : counts) {
    const std::string& who = key.second;
    switch (key.first) {
      case summaryKind::kWrongToken:
        spdlog::warn("refused {} node registrations with a wrong token from {} in the last {}s", n, who, sec);
        break;
      case summaryKind::kPendingDropped:
        spdlog::warn(
            "closed {} node links from {} waiting to register in the last {}s: too many waiting links "
            "(max_pending_per_source {}, max_pending_links {})",
            n, who, sec, opts_.maxPendingPerSource, opts_.maxPendingLinks);
        break;
      case summaryKind::kFrameTooLarge:
        spdlog::warn(
            "closed {} node links from {} in the last {}s: a frame before registration was larger than "
            "max_register_frame_bytes ({})",
            n, who, sec, opts_.maxRegisterFrameBytes);
        break;
      case summaryKind::kCoolingDown:
        spdlog::warn("refused {} links of node {} in the last {}s: {}", n, who, sec, kReasonCoolingDown);
        break;
    }
  }
}

void NodeSessions::SetTLS(std::shared_ptr<const link::TlsContext> tls) {
  if (!tls || !opts_.tls) return;
  base::MutexLock lk(mu_);
  tls_ = std::move(tls);
}

size_t NodeSessions::RegisteredCount() const {
  base::MutexLock lk(mu_);
  return sessions_.size();
}

std::optional<SessionInfo> NodeSessions::Info(const std::string& nodeID) const {
  base::MutexLock lk(mu_);
  auto it = sessions_.find(nodeID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.info;
}

void NodeSessions::syncHistoryLocked(const EdgeConfig* cfg) {
  std::map<std::string, NodeState> next;
  if (cfg != nullptr) {
    for (const auto& n : cfg->nodes) {
      const std::string& id = n.record->ID;
      if (auto it = history_.find(id); it != history_.end()) {
        next[id] = std::move(it->second);
        continue;
      }
      NodeState& st = next[id];
      st.nodeID = id;
      st.offlineSinceUnix = nowUnix();
    }
  }
  history_.swap(next);
}

NodeState NodeSessions::stateLocked(const NodeConf& conf) const {
  const node::NodeRecord& rec = *conf.record;
  NodeState st;
  if (auto h = history_.find(rec.ID); h != history_.end()) st = h->second;
  st.nodeID = rec.ID;
  st.alias = rec.Alias;
  st.agentKind = rec.AgentKind.empty() ? "generic-node" : rec.AgentKind;
  if (st.label.empty()) {
    st.label = conf.hasIndex ? fmt::format("node{}", rec.Index) : !rec.Alias.empty() ? rec.Alias : rec.ID;
  }
  if (auto s = sessions_.find(rec.ID); s != sessions_.end()) {
    st.connected = true;
    st.connectedAtUnix = s->second.info.connectedAtUnix;
    st.offlineSinceUnix = 0;
  }
  return st;
}

std::vector<NodeState> NodeSessions::NodeStates() const {
  base::MutexLock lk(mu_);
  std::vector<NodeState> out;
  if (!cfg_) return out;
  out.reserve(cfg_->nodes.size());
  for (const auto& n : cfg_->nodes) out.push_back(stateLocked(n));
  return out;
}

std::optional<NodeState> NodeSessions::FindNodeState(const std::string& ref) const {
  if (ref.empty()) return std::nullopt;
  base::MutexLock lk(mu_);
  if (!cfg_) return std::nullopt;
  // By ID first, then alias, then display label, as the registry resolves.
  for (const auto& n : cfg_->nodes) {
    if (n.record->ID == ref) return stateLocked(n);
  }
  for (const auto& n : cfg_->nodes) {
    if (!n.record->Alias.empty() && n.record->Alias == ref) return stateLocked(n);
  }
  for (const auto& n : cfg_->nodes) {
    NodeState st = stateLocked(n);
    if (st.label == ref) return st;
  }
  return std::nullopt;
}

}  // namespace orvex::edge
