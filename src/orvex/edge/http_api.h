#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/edge/config_file.h"
#include "orvex/edge/http_limits.h"
#include "orvex/edge/http_routes.h"
#include "orvex/edge/http_server.h"

namespace orvex::dispatch {
class Service;
class RunResult;
class ProviderTunnelResult;
struct RunDispatch;
}
namespace orvex::events {
class Bus;
}

namespace orvex::edge {

class BlockingPool;
class Metrics;
class NodeSessions;

// The edge's HTTP API: OpenAI-compatible model endpoints backed by provider
// pools, runs, node and health views, edge commands, metrics and the status
// page, served by the event-driven HttpServer. Every error is a JSON object
// {"error":{"message":...,"type":...}}.
//
// Before a request's body is read: with API keys configured every route but
// /healthz needs "Authorization: Bearer KEY"; without them, the Host must be
// the listener's own name or address (or an allowed host) and a browser's
// Origin must be too, so that no web page can drive the API. The route table
// answers unknown paths (404) and wrong methods (405) here as well.
//
// Each request has a context that ends when its client goes away or the
// edge stops; it reaches the model queue (a waiting request leaves it at
// once), the node (its run or tunnel is cancelled) and every wait between.
// Streams are relayed as they arrive by StreamRelay, bounded in bytes.
//
// The route handlers live by concern: openai_routes.cc (models and
// completions), run_routes.cc (runs), node_routes.cc (nodes, health,
// commands, metrics, the status page).
//
// Thread safety: handlers run on the server's I/O threads and never block;
// blocking calls go to a small BlockingPool. The configuration is swapped
// whole under mu_. Stop drains the server and joins every thread.
class HttpApi {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    HttpLimits limits;
    std::string tlsCertFile;
    std::string tlsKeyFile;
  };

  static base::Result<std::unique_ptr<HttpApi>> Start(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                                                      std::shared_ptr<dispatch::Service> service,
                                                      std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<NodeSessions> sessions,
                                                      std::shared_ptr<Metrics> metrics);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  uint16_t Port() const;
  // The server's I/O threads as a read loop for the node links.
  std::shared_ptr<link::ReadLoop> NodeLinkLoop() const;
  // The catalog, API keys, hosts and TLS files of later requests come from
  // cfg (a changed certificate is loaded for new connections).
  void SetConfig(std::shared_ptr<const EdgeConfig> cfg) EXCLUDES(mu_);
  // Stops accepting, lets open requests finish within the drain period,
  // ends the rest (streams with an error event and [DONE]) and joins
  // everything. Idempotent.
  void Stop();

  using Exchange = std::shared_ptr<HttpExchange>;
  using Params = std::vector<std::string>;

 private:
  HttpApi(Options opts, std::shared_ptr<const EdgeConfig> cfg, std::shared_ptr<dispatch::Service> service,
          std::shared_ptr<events::Bus> bus, std::shared_ptr<NodeSessions> sessions, std::shared_ptr<Metrics> metrics);
  std::shared_ptr<const EdgeConfig> config() const EXCLUDES(mu_);
  void routes();

  // The front door (http_api.cc).
  std::optional<HttpRefusal> checkHead(const HttpRequest& req);
  void handle(const Exchange& ex);
  void finished(const HttpRequest& req, int status, std::chrono::nanoseconds elapsed);
  // The API key the request carries when it is one of the configured keys;
  // "" without keys configured; nothing when refused.
  std::optional<std::string> callerKey(const HttpRequest& req, const EdgeConfig& cfg) const;
  // Parses a JSON body with the configured depth limit; on failure answers
  // 400 and returns nothing.
  std::optional<nlohmann::json> parseBody(const Exchange& ex, bool emptyIsObject = false);
  // Runs fn on the blocking pool; answers 503 when the pool is full.
  bool blocking(const Exchange& ex, std::function<void()> fn);
  // The executor of asynchronous submissions: the blocking pool (a task it
  // cannot take is dropped, which the service answers with
  // ErrSubmissionDropped).
  std::function<void(std::function<void()>)> submitExecutor();
  // Answers a failed submission with its status, counting its queue outcome.
  void replySubmitError(const Exchange& ex, const base::Error& err, bool countOutcome);
  // Tells the run's node to cancel it (on the blocking pool).
  void cancelOnNode(const dispatch::RunDispatch& d);

  // openai_routes.cc
  void handleModels(const Exchange& ex, const Params& p);
  void handleModel(const Exchange& ex, const Params& p);
  void handleCompletion(const Exchange& ex, bool chat);
  void relayTunnel(const Exchange& ex, std::shared_ptr<dispatch::ProviderTunnelResult> tunnel,
                   const dispatch::RunDispatch& d);
  void relayCompletionRun(const Exchange& ex, std::shared_ptr<dispatch::RunResult> run, const dispatch::RunDispatch& d,
                          bool chat, bool stream, const std::string& model);

  // run_routes.cc
  void handleRunSubmit(const Exchange& ex, const Params& p);
  void handleRunCancel(const Exchange& ex, const Params& p);
  void relayRunEvents(const Exchange& ex, std::shared_ptr<dispatch::RunResult> run, const dispatch::RunDispatch& d,
                      bool stream);
  void rememberRun(const std::string& runID, const std::string& nodeID, const std::string& owner) EXCLUDES(mu_);
  struct runRecord {
    std::string nodeID;
    std::string owner;  // a digest of the API key that submitted it; "" without keys
  };
  std::optional<runRecord> findRun(const std::string& runID) const EXCLUDES(mu_);
  // True when key (the caller's API key, "" without keys) may act on the run.
  static bool ownsRun(const runRecord& run, const std::string& key);

  // node_routes.cc
  void handleNodes(const Exchange& ex, const Params& p);
  void handleNode(const Exchange& ex, const Params& p);
  void handleNodeUsage(const Exchange& ex, const Params& p);
  void handleHealth(const Exchange& ex, const Params& p);
  void handleCapabilities(const Exchange& ex, const Params& p);
  void handleEdgeCommand(const Exchange& ex, const Params& p);
  void handleMetrics(const Exchange& ex, const Params& p);

  const Options opts_;
  const std::shared_ptr<dispatch::Service> service_;
  const std::shared_ptr<events::Bus> bus_;
  const std::shared_ptr<NodeSessions> sessions_;
  const std::shared_ptr<Metrics> metrics_;
  const int64_t started_;  // Unix seconds: the models' "created"
  RouteTable routes_;      // built before serving, read-only after
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<HttpServer> server_;

  mutable base::Mutex mu_;
  std::shared_ptr<const EdgeConfig> cfg_ GUARDED_BY(mu_);
  // Runs submitted here (for cancel and ownership), oldest dropped first.
  std::map<std::string, runRecord> runs_ GUARDED_BY(mu_);
  std::deque<std::string> runOrder_ GUARDED_BY(mu_);
};

}  // namespace orvex::edge
