#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvex/base/chan.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/timer.h"
#include "orvex/edge/config_file.h"
#include "orvex/edge/wrong_token_penalties.h"
#include "orvex/link/tcp_client.h"
#include "orvex/link/tls_context.h"
#include "orvex/node/registry.h"
#include "orvex/runtime.pb.h"

namespace orvex::dispatch {
class Service;
}
namespace orvex::events {
class Bus;
}

namespace orvex::edge {

class Metrics;

// Refusal reasons sent in RegisterResponse.reason.
inline constexpr const char* kReasonUnknownToken = "unknown token";
inline constexpr const char* kReasonTooManyLinks = "too many node links";
inline constexpr const char* kReasonShuttingDown = "edge is shutting down";
inline constexpr const char* kReasonCoolingDown = "node link replaced too often; cooling down";

// The last configuration refresh a node was sent and its answer.
struct RefreshState {
  std::string requestID;
  std::vector<std::string> changedPaths;
  std::string status;  // the NodeConfigRefreshStatus name, or "pending" / "no_answer"
  std::vector<std::string> restartRequiredPaths;
  std::string error;
};

// What the edge knows about one registered node link beyond its registry entry.
struct SessionInfo {
  std::string nodeID;
  std::string address;  // the peer's address, "host:port"
  int64_t connectedAtUnix = 0;
  std::optional<RefreshState> refresh;
};

// Where a configured node stands, connected or not, and what its links have
// done since the edge began to know it (its start, or the reload that added
// the node).
struct NodeState {
  std::string nodeID;
  std::string alias;
  std::string label;      // the display label its last link had ("nodeN"), else the configured one
  std::string agentKind;  // configured
  bool connected = false;
  int64_t connectedAtUnix = 0;     // while connected
  int64_t offlineSinceUnix = 0;    // while offline: its last disconnect, or when the edge began to know it
  std::string lastDisconnectReason;  // "" before its first disconnect
  int64_t lastDisconnectAtUnix = 0;
  uint64_t registrations = 0;  // accepted registrations
  uint64_t replacements = 0;   // links replaced by a newer link of the node
  std::map<std::string, uint64_t> disconnects;  // registered links that ended, by reason
};

// The node side of the edge: a TCP listener for node links (heartbeat on),
// the registration handshake, and the set of registered links.
//
// A new link must send a RegisterRequest within the registration deadline;
// anything else first, or nothing, closes it. Until it registers its frames
// may be at most maxRegisterFrameBytes (a larger one closes the link). The
// token's SHA-256 is compared in constant time with the configured tokens'
// digests (the token is never logged or echoed). A known token gets the node
// wired into the service, registered, and answered with its compiled
// configuration; a node already connected is replaced (its old link is
// closed first, so that link's leases are freed by its own disconnect). An
// unknown token, or a link beyond the configured limit, is answered with
// accepted=false and a reason and closed at once.
//
// Unauthenticated links are cheap and capped: at most maxPendingPerSource
// links from one source address and maxPendingLinks in all wait to
// register; a new link beyond either cap closes one of the oldest waiting
// links, chosen at random, so a flood of silent sockets cannot keep out a
// node that registers as soon as it connects. The refusal of a wrong token
// is held back per source (WrongTokenPenalties) while the link keeps its
// place among the waiting ones. A node whose link is replaced more than
// maxLinkReplacements times a minute (two agents with one token) refuses
// new links for linkFlapCooldown; its current link keeps working. Refusals
// are logged as one summary line per source (or node) and logInterval.
//
// SetConfig swaps the configuration used for new registrations, closes the
// links of nodes that are no longer configured (or whose token changed) and
// sends every connected node whose payload changed a
// NodeConfigRefreshRequest, all at once; it returns once those nodes have
// answered, or the refresh time-out (one deadline for all of them) has
// passed. A node that does not answer delays no other node's refresh.
//
// NodeStates tells, for every configured node, whether it is connected or
// offline and what its links have done (registrations, replacements,
// disconnects by reason).
//
// Thread safety: all methods are safe from any thread. mu_ guards the
// configuration, the pending and the registered links, the wrong-token and
// link-replacement records, the log summary and the node histories; it is
// never held while a link is sent on, closed, or the service is called (a
// pending link's own lock may be taken under it, never the reverse).
// Blocking work (closing links) runs on the sessions' own worker threads,
// which Stop joins; SetConfig waits for refresh answers on its caller's
// thread. Build with Start and keep the shared_ptr until Stop.
class NodeSessions : public std::enable_shared_from_this<NodeSessions> {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::chrono::milliseconds registrationTimeout{10000};
    int64_t maxLinks = 256;
    int64_t heartbeatIntervalSec = 30;
    int64_t heartbeatWaitSec = 10;
    // The node_listener keys of the same names (see docs/configuration.md).
    uint32_t maxRegisterFrameBytes = 65536;
    int64_t maxPendingPerSource = 16;
    int64_t maxPendingLinks = 128;
    WrongTokenPenalties::Options wrongTokens;
    // More than maxLinkReplacements replacements within linkFlapWindow
    // begin a cool-down of linkFlapCooldown.
    int64_t maxLinkReplacements = 3;
    std::chrono::milliseconds linkFlapWindow{60000};
    std::chrono::milliseconds linkFlapCooldown{60000};
    // How often the refusals are summed up in the log.
    std::chrono::milliseconds logInterval{10000};
    // The listener's TLS context (NodeListenerTLS); null: plain TCP.
    std::shared_ptr<const link::TlsContext> tls;
    // How long SetConfig waits for the nodes' refresh answers, all nodes
    // together (they are refreshed at once).
    std::chrono::milliseconds refreshTimeout{15000};
  };

  static base::Result<std::shared_ptr<NodeSessions>> Start(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                                                           std::shared_ptr<dispatch::Service> service,
                                                           std::shared_ptr<events::Bus> bus,
                                                           std::shared_ptr<node::Registry> registry,
                                                           std::shared_ptr<Metrics> metrics);
  ~NodeSessions();
  NodeSessions(const NodeSessions&) = delete;
  NodeSessions& operator=(const NodeSessions&) = delete;

  uint16_t Port() const { return port_; }

  // Replaces the configuration (see the class comment).
  void SetConfig(std::shared_ptr<const EdgeConfig> cfg) EXCLUDES(mu_);

  // Replaces the TLS context new links are served with (a reloaded
  // certificate); links already open keep theirs. Ignored by a plaintext
  // listener.
  void SetTLS(std::shared_ptr<const link::TlsContext> tls) EXCLUDES(mu_);
  bool Plaintext() const { return opts_.tls == nullptr; }

  // Links accepted from now on are read on loop (the HTTP server's I/O
  // threads) instead of a reader thread each; null: reader threads again.
  void SetLinkLoop(std::shared_ptr<link::ReadLoop> loop) EXCLUDES(mu_);

  // Stops accepting, closes every pending and registered link and joins the
  // worker threads. Idempotent.
  void Stop() EXCLUDES(mu_);

  size_t RegisteredCount() const EXCLUDES(mu_);
  std::optional<SessionInfo> Info(const std::string& nodeID) const EXCLUDES(mu_);
  // Every configured node, in configuration order.
  std::vector<NodeState> NodeStates() const EXCLUDES(mu_);
  // The configured node that ref names: its ID, alias or display label.
  std::optional<NodeState> FindNodeState(const std::string& ref) const EXCLUDES(mu_);

 private:
  struct pendingLink;
  struct session {
    std::shared_ptr<link::TcpClient> client;
    node::NodeEntryPtr entry;
    SessionInfo info;
  };

  NodeSessions(Options opts, std::shared_ptr<const EdgeConfig> cfg, std::shared_ptr<dispatch::Service> service,
               std::shared_ptr<events::Bus> bus, std::shared_ptr<node::Registry> registry,
               std::shared_ptr<Metrics> metrics);

  // A node's recent link replacements and its cool-down.
  struct flapState {
    std::deque<std::chrono::steady_clock::time_point> replacedAt;
    std::chrono::steady_clock::time_point coolUntil{};
  };
  // What the periodic summary says about one kind of refusal from one
  // source (or of one node).
  enum class summaryKind { kWrongToken, kPendingDropped, kFrameTooLarge, kCoolingDown };

  void onAccept(const std::shared_ptr<link::TcpClient>& client) EXCLUDES(mu_);
  // Picks one of the oldest waiting links (of source, or of all when source
  // is empty) at random and takes it out of pending_.
  std::shared_ptr<pendingLink> dropOldestLocked(const std::string& source) REQUIRES(mu_);
  void onHoldEnd(const std::shared_ptr<pendingLink>& p) EXCLUDES(mu_);
  void onPendingDisconnect(const std::shared_ptr<pendingLink>& p, const std::string& reason) EXCLUDES(mu_);
  void note(summaryKind kind, const std::string& subject) EXCLUDES(mu_);
  void armSummary() EXCLUDES(mu_);
  void logSummary() EXCLUDES(mu_);
  void setPendingGaugeLocked() REQUIRES(mu_);
  void onRegisterRequest(const std::shared_ptr<pendingLink>& p, const orvex::RegisterRequest& req) EXCLUDES(mu_);
  void onFirstMessageNotRegister(const std::shared_ptr<pendingLink>& p, const std::string& typeName) EXCLUDES(mu_);
  void onDeadline(const std::shared_ptr<pendingLink>& p) EXCLUDES(mu_);
  // Everything a successful registration does, in order: close the node's
  // old link, wire the new one into the service, answer the node, register
  // it, and remember the session.
  void completeRegistration(const std::shared_ptr<pendingLink>& p, const std::shared_ptr<link::TcpClient>& client,
                            const NodeConf& node) EXCLUDES(mu_);
  // Counts the refusal under label (logging it unless summaryOnly), answers
  // it and closes the link at once.
  void refuse(const std::shared_ptr<pendingLink>& p, const std::shared_ptr<link::TcpClient>& client,
              const std::string& reason, const std::string& label, bool summaryOnly = false) EXCLUDES(mu_);
  void onSessionEnd(const std::string& nodeID, const link::TcpClient* client, const std::string& reason)
      EXCLUDES(mu_);
  // Keeps a refresh's outcome (its answer, or why there was none) as the
  // node's refresh state, when client is still the node's link.
  void recordRefresh(const std::string& nodeID, const std::shared_ptr<link::TcpClient>& client,
                     const orvex::NodeConfigRefreshRequest& req, const std::vector<std::string>& changed,
                     const std::variant<base::Error, orvex::NodeConfigRefreshResponse>& outcome) EXCLUDES(mu_);
  // Looks the token up among the configured nodes by its digest, comparing
  // with every one.
  std::optional<NodeConf> findByToken(const std::string& token) const EXCLUDES(mu_);
  // Adds a history for every configured node that has none and drops those
  // of nodes no longer configured.
  void syncHistoryLocked(const EdgeConfig* cfg) REQUIRES(mu_);
  NodeState stateLocked(const NodeConf& conf) const REQUIRES(mu_);
  void post(std::function<void()> task);
  void workLoop();

  const Options opts_;
  const std::shared_ptr<dispatch::Service> service_;
  const std::shared_ptr<events::Bus> bus_;
  const std::shared_ptr<node::Registry> registry_;
  const std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<link::TcpListener> listener_;  // set by Start, closed by Stop
  uint16_t port_ = 0;

  // Blocking work (closing links), run by workers_.
  base::Chan<std::function<void()>> tasks_{4096};
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};

  mutable base::Mutex mu_;
  std::shared_ptr<const EdgeConfig> cfg_ GUARDED_BY(mu_);
  std::map<const link::TcpClient*, std::shared_ptr<pendingLink>> pending_ GUARDED_BY(mu_);
  uint64_t pendingSeq_ GUARDED_BY(mu_) = 0;  // arrival order of pending links
  std::minstd_rand rng_ GUARDED_BY(mu_);
  WrongTokenPenalties penalties_ GUARDED_BY(mu_);
  std::map<std::string, flapState> flaps_ GUARDED_BY(mu_);  // by node id
  // Refusals since the last summary line, by kind and source (or node).
  std::map<std::pair<summaryKind, std::string>, uint64_t> summary_ GUARDED_BY(mu_);
  base::TimerService::Handle summaryTimer_ GUARDED_BY(mu_);
  std::map<std::string, session> sessions_ GUARDED_BY(mu_);
  // The link history of each configured node (and of no other: the keys
  // follow the configuration, which bounds them). connected and
  // connectedAtUnix are read from sessions_ instead.
  std::map<std::string, NodeState> history_ GUARDED_BY(mu_);
  uint64_t refreshSeq_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const link::TlsContext> tls_ GUARDED_BY(mu_);  // for new links
  std::shared_ptr<link::ReadLoop> linkLoop_ GUARDED_BY(mu_);    // for new links
};

// "host:port" of the peer of a socket link, or "" when it is not a socket.
std::string PeerAddress(link::TcpClient& client);

}  // namespace orvex::edge
