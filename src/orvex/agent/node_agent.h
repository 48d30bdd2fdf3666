#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex/agent/adapter.h"
#include "orvex/agent/adapter_config.h"
#include "orvex/agent/curl_loop.h"
#include "orvex/agent/upstream_loop.h"
#include "orvex/agent/reporter.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/base/thread_cache.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/link/tcp_client.h"
#include "orvex/link/tls_context.h"
#include "orvex/runtime.pb.h"

namespace orvex::agent {

// Exit status of an agent whose registration the edge refused.
inline constexpr int kExitRefused = 3;
// How long the end of a session waits for cancelled work before it closes
// the link under it (longer than a CLI program's kill grace).
inline constexpr std::chrono::milliseconds kWorkEndBound{5000};

struct AgentOptions {
  std::string edgeHost = "127.0.0.1";
  uint16_t edgePort = 0;
  std::string token;  // never logged
  int64_t heartbeatIntervalSec = 10;
  int64_t heartbeatWaitSec = 30;
  std::chrono::milliseconds backoffInitial{500};
  std::chrono::milliseconds backoffMax{30000};
  std::chrono::milliseconds registerTimeout{30000};
  // TLS to the edge (its checks run in the handshake, before the token is
  // written; the handshake has registerTimeout); null: plain TCP.
  std::shared_ptr<const link::TlsContext> tls;
  // Canonical directories a run's workspace may lie under (ResolveWorkspaceRoots);
  // none: runs get no workspace.
  std::vector<std::string> workspaceRoots;
  // Starts a piece of work on a thread of its own (the process-wide thread
  // cache when empty). Throws std::system_error when the system refuses a
  // thread; the work then ends with an error and the agent keeps serving.
  std::function<std::shared_ptr<base::ThreadCache::Task>(std::function<void()>)> startThread;
};

// The parser map of the node's side of the link.
link::ParserMap NodeParserMap();

// NodeAgent is the node's side of the edge session. Run dials the edge,
// registers with the token, applies the configuration payload and executes
// what the edge sends (runs, tunnels, cancels, commands, refreshes) until the
// link ends; then it cancels and waits for the work of that link and dials
// again after a capped, jittered exponential back-off. A refused
// registration ends Run with kExitRefused; Stop ends it with 0 after
// cancelling running work (each run sends its "cancelled" event while the
// link is still open) and closing the link.
//
// Every run, and every tunnel of an adapter without an event loop, runs on
// its own thread, joined before its link's session ends; a tunnel to a model
// server that has a free slot runs on the agent's HTTP client loops instead
// (its own UpstreamLoop for plain HTTP, a CurlLoop for the rest) and is
// waited for the same way. Work that arrives once its session is ending (Stop, a lost
// link) is not started: the end of a session cancels every listed piece of
// work and no new one can join it. Run is called once, on one thread; Stop and the accessors
// are safe from any thread. Build with New (shared ownership: link
// listeners hold it weakly).
//
// Lock order: mu_ only; no listener, send or adapter call runs under it.
class NodeAgent : public std::enable_shared_from_this<NodeAgent> {
 public:
  static std::shared_ptr<NodeAgent> New(AgentOptions opts);
  ~NodeAgent();

  int Run();
  void Stop();

  // Applies a configuration payload (registration and refresh): adapters
  // whose configuration did not change are kept with their running work;
  // returns the refused adapters.
  std::vector<AdapterRefusal> ApplyPayload(const orvex::NodeConfigPayload& payload);

  // For tests and status.
  bool Connected() const { return connected_.load(); }
  int64_t Sessions() const { return sessions_.load(); }
  NodeIdentity Identity() const;
  size_t WorkInFlight() const;

 private:
  struct Work;
  enum class Outcome { kStopped, kRefused, kLostBeforeRegister, kLostAfterRegister };

  explicit NodeAgent(AgentOptions opts);
  Outcome connectOnce();
  void installListeners(const std::shared_ptr<link::TcpClient>& link, const std::shared_ptr<base::Signal>& ready,
                        uint64_t session);
  // Opens a new session for work and returns its number.
  uint64_t openSession();
  void endSession(const std::shared_ptr<link::TcpClient>& link);

  void onRun(const std::shared_ptr<link::TcpClient>& link, const orvex::RunRequest& req, uint64_t session);
  void onTunnel(const std::shared_ptr<link::TcpClient>& link, const orvex::ProviderTunnelRequest& req,
                uint64_t session);
  void onCancel(const orvex::CancelRequest& req);
  // Answers a node command by its request nonce: at once, or from a work
  // thread for a usage status.
  void onCommand(const std::shared_ptr<link::TcpClient>& link, const orvex::NodeCommandRequest& req, int32_t nonce,
                 uint64_t session);
  orvex::NodeConfigRefreshResponse onRefresh(const orvex::NodeConfigRefreshRequest& req);

  // Lists the work in its session and starts its body on a thread. Returns
  // false (with *refusal set to the cause when there is one to report) when
  // the session has ended or no thread could be started; the body never runs.
  bool startWork(std::shared_ptr<Work> w, uint64_t session, std::function<void(Work&)> body, std::string* refusal);
  void runBody(const std::shared_ptr<link::TcpClient>& link, const orvex::RunRequest& req, Work& w);
  void tunnelBody(const std::shared_ptr<link::TcpClient>& link, const orvex::ProviderTunnelRequest& req, Work& w);
  // Starts a run without a thread when its adapter can and has a free slot;
  // false when the run needs a thread.
  bool startRunOnLoop(const std::shared_ptr<link::TcpClient>& link, const orvex::RunRequest& req, uint64_t session);
  // Lists work that runs without a thread in its session; false when the
  // session has ended.
  bool listOnLoop(const std::shared_ptr<Work>& w, uint64_t session);
  // Starts a tunnel without a thread when its adapter can and has a free
  // slot; false when the tunnel needs a thread.
  bool startTunnelOnLoop(const std::shared_ptr<link::TcpClient>& link, const orvex::ProviderTunnelRequest& req,
                         uint64_t session);
  void cancelAllWork();
  // Joins and forgets the work that has ended (onlyDone) or all of it. The
  // ended work is known from finished_, so a new work item does not walk
  // every open one.
  void joinWork(bool onlyDone);
  // Marks a listed work item done and files it for the next joinWork. Takes
  // only finishedMu_: safe from any thread, with or without mu_ held.
  void markDone(const std::shared_ptr<Work>& w);

  // The adapter a run or tunnel addresses: an instance key, else a type route
  // with exactly one adapter of that type.
  base::Result<std::shared_ptr<Adapter>> resolveAdapter(const std::string& key) const;

  void commandUsage(const orvex::NodeCommandRequest& req, Work& w, orvex::NodeCommandResponse* res);
  void commandCapabilities(orvex::NodeCommandResponse* res);
  void commandTransport(orvex::NodeCommandResponse* res);
  void commandSessions(orvex::NodeCommandResponse* res);

  const AgentOptions opts_;
  // Drive the HTTP adapters' tunnels; destroyed after all work has ended.
  const HttpClients httpClients_;
  base::Signal stop_;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> sessions_{0};
  std::atomic<int64_t> reconnects_{0};

  mutable base::Mutex mu_;
  NodeIdentity identity_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Adapter>> adapters_ GUARDED_BY(mu_);
  std::vector<AdapterRefusal> refused_ GUARDED_BY(mu_);
  int concurrency_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::shared_ptr<Work>> work_ GUARDED_BY(mu_);
  uint64_t nextWorkId_ GUARDED_BY(mu_) = 0;
  uint64_t session_ GUARDED_BY(mu_) = 0;      // the newest session's number
  bool sessionOpen_ GUARDED_BY(mu_) = false;  // it takes new work

  // Ids of listed work that has ended since the last joinWork. A leaf lock:
  // nothing else is taken while it is held.
  base::Mutex finishedMu_ ACQUIRED_AFTER(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(finishedMu_);
};

}  // namespace orvex::agent
