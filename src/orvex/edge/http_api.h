#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/edge/config_file.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib
namespace orvex::dispatch {
class Service;
}
namespace orvex::events {
class Bus;
}

namespace orvex::edge {

class Metrics;
class NodeSessions;

// The edge's HTTP API: OpenAI-compatible model endpoints backed by provider
// pools, runs, node and health views, edge commands, metrics and the status
// page. Every error is a JSON object {"error":{"message":...,"type":...}}.
// With API keys configured every route but /healthz needs
// "Authorization: Bearer KEY".
//
// Tunnelled responses are relayed frame by frame as they arrive; a client
// that goes away closes the run or tunnel behind its request (a run is also
// cancelled on its node), so the slot is freed at once.
//
// Thread safety: the server answers each connection on a worker thread of
// its own pool; handlers share only the service (thread-safe), the metrics
// and the configuration, swapped whole under mu_. Stop ends open streams,
// stops the server and joins its thread.
class HttpApi {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int64_t threads = 1100;  // the most connections served at once
  };

  static base::Result<std::unique_ptr<HttpApi>> Start(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                                                      std::shared_ptr<dispatch::Service> service,
                                                      std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<NodeSessions> sessions,
                                                      std::shared_ptr<Metrics> metrics);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  uint16_t Port() const { return port_; }
  // The catalog and API keys of later requests come from cfg.
  void SetConfig(std::shared_ptr<const EdgeConfig> cfg) EXCLUDES(mu_);
  // Ends every open stream, stops the server and joins it. Idempotent.
  void Stop();

 private:
  HttpApi(std::shared_ptr<const EdgeConfig> cfg, std::shared_ptr<dispatch::Service> service,
          std::shared_ptr<events::Bus> bus, std::shared_ptr<NodeSessions> sessions, std::shared_ptr<Metrics> metrics);
  std::shared_ptr<const EdgeConfig> config() const EXCLUDES(mu_);
  void routes();
  bool authorized(const httplib::Request& req) const;

  void handleModels(const httplib::Request& req, httplib::Response& res);
  void handleCompletion(const httplib::Request& req, httplib::Response& res, bool chat);
  void handleRunSubmit(const httplib::Request& req, httplib::Response& res);
  void streamRunEvents(httplib::Response& res, std::shared_ptr<dispatch::RunResult> handle,
                       const dispatch::RunDispatch& d, std::function<std::string(const orvex::RunEvent&)> render);
  void handleRunCancel(const httplib::Request& req, httplib::Response& res);
  void handleNodes(const httplib::Request& req, httplib::Response& res);
  void handleNode(const httplib::Request& req, httplib::Response& res);
  void handleNodeUsage(const httplib::Request& req, httplib::Response& res);
  void handleHealth(const httplib::Request& req, httplib::Response& res);
  void handleCapabilities(const httplib::Request& req, httplib::Response& res);
  void handleEdgeCommand(const httplib::Request& req, httplib::Response& res);
  void handleMetrics(const httplib::Request& req, httplib::Response& res);

  void rememberRunNode(const std::string& runID, const std::string& nodeID) EXCLUDES(mu_);
  std::string runNode(const std::string& runID) const EXCLUDES(mu_);

  const std::shared_ptr<dispatch::Service> service_;
  const std::shared_ptr<events::Bus> bus_;
  const std::shared_ptr<NodeSessions> sessions_;
  const std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serverThread_;
  uint16_t port_ = 0;
  std::stop_source stop_;  // raised by Stop: open streams end

  mutable base::Mutex mu_;
  std::shared_ptr<const EdgeConfig> cfg_ GUARDED_BY(mu_);
  // Node of each run submitted here (for cancel), oldest dropped first.
  std::map<std::string, std::string> runNodes_ GUARDED_BY(mu_);
  std::vector<std::string> runOrder_ GUARDED_BY(mu_);
};

// The route label of a path for metrics: the registered pattern
// ("/v1/nodes/{ref}") or "other".
std::string RouteLabel(const std::string& method, const std::string& path);

}  // namespace orvex::edge
