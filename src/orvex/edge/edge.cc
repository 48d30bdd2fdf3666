/*
 * Builds the daemon's parts in dependency order and then keeps them on one shared configuration.
 * Start creates the registry, bus and dispatch service, opens the node listener on top of them,
 * and opens the HTTP API last because it needs the node sessions. Reload loads and checks a file,
 * and Apply publishes it as a new immutable snapshot and hands it to the sessions, the service and
 * the HTTP API in that order. A watcher thread polls the file and calls Reload; Stop joins that
 * thread before it stops the listeners.
 */
#include "orvex/edge/edge.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "orvex/base/format.h"

#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/http_api.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/node_sessions.h"
#include "orvex/edge/node_tls.h"
#include "orvex/events/bus.h"
#include "orvex/node/registry.h"

namespace orvex::edge {

namespace {

// The file's modification time and size, or zeros when it cannot be read.
std::pair<int64_t, int64_t> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  // Seconds and nanoseconds become one count, so 5 s and 20 ns give 5000000020 and two writes
  // within one second still differ. The size catches a rewrite that leaves the time unchanged.
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
}

}  // namespace

Edge::Edge(Options opts) : opts_(std::move(opts)) {
  // Filled in once here, because Reload passes opts_.env to LoadConfigFile without testing it.
  if (!opts_.env) opts_.env = ProcessEnv();
}

// An early error return destroys e, whose destructor runs Stop on a half-built edge. That is why
// Stop tests http_, sessions_ and the watcher before using them.
base::Result<std::unique_ptr<Edge>> Edge::Start(EdgeConfig cfg, Options opts) {
  std::unique_ptr<Edge> e(new Edge(std::move(opts)));
  auto shared = std::make_shared<const EdgeConfig>(std::move(cfg));
  {
    base::MutexLock lk(e->mu_);
    e->cfg_ = shared;
  }
  e->registry_ = node::NewRegistry();
  e->bus_ = events::NewBus();
  e->service_ = dispatch::New(e->registry_, e->bus_);
  e->metrics_ = std::make_shared<Metrics>();
  // Set before either listener opens, so the first node or request already finds a store, a
  // catalog and a pool policy.
  e->service_->SetRuntimeConfig(shared->BuildStore(), shared->catalog, shared->providerPoolPolicy);
  dispatch::StreamLimits streamLimits;
  streamLimits.TunnelWatermarkBytes = shared->http.limits.tunnelBufferBytes;
  streamLimits.RunEventWatermarkBytes = shared->http.limits.runEventBufferBytes;
  e->service_->SetStreamLimits(streamLimits);

  NodeSessions::Options so;
  so.host = shared->nodeListener.host;
  so.port = shared->nodeListener.port;
  so.registrationTimeout = std::chrono::milliseconds(shared->nodeListener.registrationTimeoutMS);
  so.maxLinks = shared->nodeListener.maxLinks;
  so.heartbeatIntervalSec = shared->nodeListener.heartbeatIntervalSec;
  so.heartbeatWaitSec = shared->nodeListener.heartbeatWaitSec;
  const auto& nl = shared->nodeListener;
  so.maxRegisterFrameBytes = static_cast<uint32_t>(nl.maxRegisterFrameBytes);
  so.maxPendingPerSource = nl.maxPendingPerSource;
  so.maxPendingLinks = nl.maxPendingLinks;
  so.wrongTokens.delay = std::chrono::milliseconds(nl.wrongTokenDelayMS);
  so.wrongTokens.maxDelay = std::chrono::milliseconds(nl.wrongTokenMaxDelayMS);
  so.wrongTokens.reset = std::chrono::seconds(nl.wrongTokenResetSec);
  so.wrongTokens.maxSources = static_cast<size_t>(nl.maxPenalizedSources);
  so.maxLinkReplacements = nl.maxLinkReplacements;
  so.linkFlapCooldown = std::chrono::seconds(nl.linkFlapCooldownSec);
  so.logInterval = std::chrono::seconds(nl.logIntervalSec);
  // The TLS files are loaded before the listener starts, so a bad certificate ends Start with no
  // node port opened. An ok result holding a null pointer means plaintext.
  auto tls = NodeListenerTLS(shared->nodeListener);
  if (!tls.ok()) return tls.error();
  so.tls = *tls;
  if (!so.tls) {
    spdlog::warn("node listener on {}:{} is plaintext (node_listener.plaintext: true): node tokens{} cross the "
                 "network in the clear and nodes cannot tell this edge from another",
                 so.host, so.port,
                 shared->nodeListener.allowSecretsOverPlaintext ? " and provider secrets" : "");
  }
  so.refreshTimeout = std::chrono::milliseconds(shared->nodeListener.refreshTimeoutMS);
  auto sessions = NodeSessions::Start(so, shared, e->service_, e->bus_, e->registry_, e->metrics_);
  if (!sessions.ok()) return sessions.error();
  e->sessions_ = *sessions;

  HttpApi::Options ho;
  ho.host = shared->http.host;
  ho.port = shared->http.port;
  ho.limits = shared->http.limits;
  ho.tlsCertFile = shared->http.tlsCertFile;
  ho.tlsKeyFile = shared->http.tlsKeyFile;
  auto http = HttpApi::Start(ho, shared, e->service_, e->bus_, e->sessions_, e->metrics_);
  if (!http.ok()) {
    // The destructor of e stops the sessions a second time, so NodeSessions::Stop has to bear
    // repeated calls.
    e->sessions_->Stop();
    return http.error();
  }
  e->http_ = std::move(*http);
  // Node links are read on the HTTP server's I/O threads from here on: the
  // frames of a response are read on the thread that writes it whenever
  // the link and the client's connection share one.
  if (opts.readLinksOnHttpThreads) e->sessions_->SetLinkLoop(e->http_->NodeLinkLoop());
  // Started last because a reload uses sessions_, service_ and http_. The raw pointer stays valid
  // since Stop joins the thread before the members are destroyed. A configuration with an empty
  // path has no file to watch.
  if (e->opts_.watchFile && !shared->path.empty()) e->watcher_ = std::thread([raw = e.get()] { raw->watchLoop(); });
  return e;
}

Edge::~Edge() { Stop(); }

uint16_t Edge::NodePort() const { return sessions_->Port(); }
uint16_t Edge::HttpPort() const { return http_->Port(); }

// Callers get their own reference to the snapshot, so it stays alive and unchanged for them even
// if a reload replaces cfg_ meanwhile.
std::shared_ptr<const EdgeConfig> Edge::Config() const {
  base::MutexLock lk(mu_);
  return cfg_;
}

base::Status Edge::Reload() {
  const std::string path = Config()->path;
  auto cfg = LoadConfigFile(path, opts_.env);
  if (!cfg.ok()) {
    metrics_->Reload("refused");
    spdlog::error("configuration reload refused, keeping the running configuration: {}", cfg.error().Message());
    return cfg.error();
  }
  // The node listener's TLS files are read now, so a bad one is refused
  // like a bad file; a plaintext listener stays plaintext until restart, and
  // provider secrets do not go out on it unless allowed.
  if (auto st = checkNodeListener(*cfg); !st.ok()) {
    metrics_->Reload("refused");
    spdlog::error("configuration reload refused, keeping the running configuration: {}", st.error().Message());
    return st.error();
  }
  Apply(std::move(*cfg));
  return base::OkStatus();
}

// The decision turns on how the running listener was started, not on what the new file asks for.
// The TLS object loaded here is only a test and is dropped; Apply loads the files again.
base::Status Edge::checkNodeListener(const EdgeConfig& cfg) const {
  if (!sessions_->Plaintext()) {
    if (cfg.nodeListener.plaintext) return base::OkStatus();  // warned about in Apply
    auto tls = NodeListenerTLS(cfg.nodeListener);
    if (!tls.ok()) return tls.error();
    return base::OkStatus();
  }
  if (cfg.nodeListener.allowSecretsOverPlaintext) return base::OkStatus();
  for (const auto& n : cfg.nodes) {
    if (PayloadHasSecrets(n.payload)) {
      return base::Error(fmt::format("{}: node {} has provider secrets and the running node listener is plaintext "
                                     "(TLS takes effect at the next start): set "
                                     "node_listener.allow_secrets_over_plaintext: true, or restart the edge",
                                     cfg.path, base::Quote(n.record->ID)));
    }
  }
  return base::OkStatus();
}

void Edge::Apply(EdgeConfig cfg) {
  // Held for the whole hand-over, so two reloads cannot interleave and leave the sessions on one
  // configuration and the HTTP API on another. mu_ covers only the pointer swap, so Config() does
  // not wait for the rest.
  std::lock_guard reload(reloadMu_);
  auto next = std::make_shared<const EdgeConfig>(std::move(cfg));
  std::shared_ptr<const EdgeConfig> before;
  {
    base::MutexLock lk(mu_);
    before = cfg_;
    cfg_ = next;
  }
  if (!sessions_->Plaintext() && !next->nodeListener.plaintext) {
    // New node links get the certificate read now; open links keep theirs.
    auto tls = NodeListenerTLS(next->nodeListener);
    // This can fail even after Reload's check, as the files may change in between and Apply can be
    // called directly. The rest of the configuration is applied all the same.
    if (tls.ok()) {
      sessions_->SetTLS(*tls);
    } else {
      spdlog::error("{}; new node links keep the certificate loaded before", tls.error().Message());
    }
  }
  // For the HTTP certificate only set against empty counts: going from a.pem to b.pem gives no
  // warning, because HttpApi::SetConfig loads the new file into the running server.
  if (before->nodeListener.plaintext != next->nodeListener.plaintext ||
      before->nodeListener.host != next->nodeListener.host || before->nodeListener.port != next->nodeListener.port ||
      before->http.host != next->http.host || before->http.port != next->http.port ||
      before->http.tlsCertFile.empty() != next->http.tlsCertFile.empty()) {
    spdlog::warn("listener addresses or TLS on/off changed in the configuration; they take effect at the next start");
  }
  // Nodes apply their new payloads first, then the dispatcher routes by the
  // new configuration: a provider added to a node takes work only once the
  // node has built its adapter.
  sessions_->SetConfig(next);
  service_->SetRuntimeConfig(next->BuildStore(), next->catalog, next->providerPoolPolicy);
  http_->SetConfig(next);
  metrics_->Reload("applied");
  spdlog::info("configuration reloaded from {}: {} node(s), {} model(s)", next->path, next->nodes.size(),
               next->catalog.size());
}

void Edge::watchLoop() {
  const std::string path = Config()->path;
  auto last = fileStamp(path);
  std::unique_lock lk(watchMu_);
  // wait_for returns false when the interval passes, which leads to a poll, and true once
  // stopping_ is set, which ends the loop without waiting out the interval.
  while (!watchCv_.wait_for(lk, opts_.watchInterval, [this] { return stopping_; })) {
    auto now = fileStamp(path);
    // A zero time means the file could not be read, perhaps midway through being replaced. With
    // stamps (100,5), (0,0), (120,6) the second is skipped and the third reloads.
    if (now == last || now.first == 0) continue;
    // Recorded before the reload, so a refused file is not tried again at each interval but only
    // after it changes once more.
    last = now;
    // Released during the reload so that Stop can set stopping_ at once; the next wait_for tests
    // it before sleeping.
    lk.unlock();
    spdlog::info("configuration file {} changed on disk; reloading", path);
    (void)Reload();
    lk.lock();
  }
}

void Edge::Stop() {
  if (stopped_.exchange(true)) return;
  {
    // Setting the flag under the mutex keeps the watcher from missing the wake-up between testing
    // stopping_ and going to sleep.
    std::lock_guard lk(watchMu_);
    stopping_ = true;
  }
  watchCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // The HTTP API goes first so that open requests can drain while the node links still exist.
  if (http_) http_->Stop();
  if (sessions_) sessions_->Stop();
}

}  // namespace orvex::edge
