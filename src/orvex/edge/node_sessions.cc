#include "orvex/edge/node_sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "orvex/dispatch/dispatch.h"
#include "orvex/dispatch/edge_wiring.h"
#include "orvex/edge/metrics.h"
#include "orvex/events/bus.h"
#include "orvex/link/stream.h"

namespace orvex::edge {

namespace {

constexpr int kWorkers = 2;
// How long a refused node has to read its refusal before the edge closes the
// link. Closing at once could end the link before the node has read the
// answer (it would then dial again, and again be refused).
constexpr std::chrono::seconds kRefusalGrace{2};

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A link that has not registered yet. state goes from waiting to done
// exactly once: by its RegisterRequest, another first message, its
// deadline, or the sessions' Stop.
struct NodeSessions::pendingLink {
  const link::TcpClient* raw = nullptr;
  std::string address;
  std::atomic<int> state{0};  // 0 waiting, 1 done
  base::TimerService::Handle timer;
  base::Mutex mu;
  std::string nodeID GUARDED_BY(mu);  // set once registered
  // The link's one strong reference while it waits. The link's listeners
  // hold this record, so whoever ends the wait takes the reference out.
  std::shared_ptr<link::TcpClient> hold GUARDED_BY(mu);

  std::shared_ptr<link::TcpClient> take() {
    base::MutexLock lk(mu);
    return std::move(hold);
  }

  bool finish() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
};

std::string PeerAddress(link::TcpClient& client) {
  auto* fs = dynamic_cast<link::FdStream*>(&client.conn());
  if (fs == nullptr) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fs->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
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
      cfg_(std::move(cfg)) {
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
  auto listener = link::TcpListener::Listen(
      opts.host, opts.port,
      {.intervalSec = opts.heartbeatIntervalSec, .waitSec = opts.heartbeatWaitSec, .parserMap = parsers},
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
  {
    base::MutexLock lk(p->mu);
    p->hold = client;
  }
  bool refused = stopped_.load();
  {
    base::MutexLock lk(mu_);
    if (!refused && static_cast<int64_t>(pending_.size()) >= opts_.maxLinks) refused = true;
    if (!refused) pending_[client.get()] = p;
  }
  if (refused) {
    spdlog::warn("node link from {} closed: too many links waiting to register", p->address);
    metrics_->Registration("too_many_pending");
    post([client] { (void)client->Close(); });
    return;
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
    client->AddListener(name, [weak, p, name](const link::MessagePtr&) {
      if (p->state.load() != 0) return;
      if (auto self = weak.lock()) self->onFirstMessageNotRegister(p, name);
    });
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
      {
        base::MutexLock lk(self->mu_);
        self->pending_.erase(p->raw);
        self->refused_.erase(p->raw);
      }
      (void)p->take();
      return;
    }
    self->onSessionEnd(nodeID, p->raw, c->DisconnectInfo().Reason);
  });
}

void NodeSessions::onDeadline(const std::shared_ptr<pendingLink>& p) {
  if (!p->finish()) return;
  {
    base::MutexLock lk(mu_);
    pending_.erase(p->raw);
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
  std::optional<NodeConf> found;
  // Compare with every configured token so the time taken does not tell
  // which one (if any) matched.
  for (const auto& n : cfg->nodes) {
    if (ConstantTimeEquals(n.record->Token, token) && !found) found = n;
  }
  return found;
}

void NodeSessions::onRegisterRequest(const std::shared_ptr<pendingLink>& p, const orvex::RegisterRequest& req) {
  if (!p->finish()) return;  // a second RegisterRequest, or one after the deadline
  p->timer.Stop();
  {
    base::MutexLock lk(mu_);
    pending_.erase(p->raw);
  }
  std::shared_ptr<link::TcpClient> client = p->take();
  if (!client) return;
  if (stopped_.load()) {
    refuse(p, client, kReasonShuttingDown, "shutting_down");
    return;
  }
  std::optional<NodeConf> node = findByToken(req.token());
  if (!node) {
    refuse(p, client, kReasonUnknownToken, "unknown_token");
    return;
  }
  bool overLimit = false;
  {
    base::MutexLock lk(mu_);
    const int64_t others = static_cast<int64_t>(sessions_.size()) - (sessions_.contains(node->record->ID) ? 1 : 0);
    overLimit = others >= opts_.maxLinks;
  }
  if (overLimit) {
    refuse(p, client, kReasonTooManyLinks, "too_many_links");
    return;
  }
  completeRegistration(p, client, *node);
}

void NodeSessions::refuse(const std::shared_ptr<pendingLink>& p, const std::shared_ptr<link::TcpClient>& client,
                          const std::string& reason, const std::string& label) {
  spdlog::warn("node refused: {} (address {})", reason, p->address);
  metrics_->Registration(label);
  orvex::RegisterResponse resp;
  resp.set_accepted(false);
  resp.set_reason(reason);
  {
    base::MutexLock lk(mu_);
    if (client->IsAlive()) refused_[client.get()] = client;
  }
  (void)client->Send(resp);
  // The node closes the link when it reads the refusal; one that does not is
  // closed after the grace.
  std::weak_ptr<NodeSessions> weak = weak_from_this();
  std::weak_ptr<link::TcpClient> weakClient = client;
  base::TimerService::Default().After(kRefusalGrace, [weak, weakClient] {
    auto self = weak.lock();
    if (!self) return;
    self->post([self, weakClient] {
      auto c = weakClient.lock();
      if (!c) return;
      {
        base::MutexLock lk(self->mu_);
        self->refused_.erase(c.get());
      }
      (void)c->Close();
    });
  });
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
    spdlog::info("node {} connected again from {}; closing its old link", rec.ID, p->address);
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

void NodeSessions::Stop() {
  if (stopped_.exchange(true)) return;
  if (listener_) listener_->Close();
  std::vector<std::shared_ptr<link::TcpClient>> clients;
  {
    base::MutexLock lk(mu_);
    for (auto& [raw, p] : pending_) {
      p->finish();
      p->timer.Stop();
      if (auto c = p->take()) clients.push_back(c);
    }
    pending_.clear();
    for (auto& [raw, c] : refused_) clients.push_back(c);
    refused_.clear();
    for (auto& [id, s] : sessions_) clients.push_back(s.client);
  }
  for (auto& c : clients) (void)c->Close();
  tasks_.Close();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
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
