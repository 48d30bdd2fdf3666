#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/edge/config_file.h"

namespace orvex::dispatch {
class Service;
}
namespace orvex::events {
class Bus;
}
namespace orvex::node {
class Registry;
}

namespace orvex::edge {

class HttpApi;
class Metrics;
class NodeSessions;

// One edge daemon: the registry, bus and dispatch service, the node
// listener, the HTTP API and the live configuration. main() builds it from
// a loaded configuration; tests build it in-process the same way.
//
// Reload re-reads the configuration file; a bad file (or node listener
// certificate) is refused (the error is returned and logged) and the running
// configuration stays. New node links get the reloaded certificate. A good one
// replaces the service's store, catalog and pool policy while work goes on,
// and the node sessions refresh or disconnect the nodes it changed. With
// watching on, a change of the file on disk reloads it too.
//
// Thread safety: Reload, Config and Stop may be called from any thread;
// reloads are serialized by reloadMu_. Stop is idempotent and joins every
// thread the edge started.
class Edge {
 public:
  struct Options {
    bool watchFile = true;
    std::chrono::milliseconds watchInterval{1000};
    EnvLookup env;  // default: the process environment
    // Node links read on the HTTP server's I/O threads (false: a reader
    // thread each).
    bool readLinksOnHttpThreads = true;
  };

  static base::Result<std::unique_ptr<Edge>> Start(EdgeConfig cfg, Options opts);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  uint16_t NodePort() const;
  uint16_t HttpPort() const;
  std::shared_ptr<const EdgeConfig> Config() const EXCLUDES(mu_);
  const std::shared_ptr<dispatch::Service>& Service() const { return service_; }
  const std::shared_ptr<node::Registry>& Registry() const { return registry_; }

  // Re-reads the configuration file and applies it, or returns why not.
  base::Status Reload() EXCLUDES(mu_);
  // Applies an already loaded configuration.
  void Apply(EdgeConfig cfg) EXCLUDES(mu_);

  // Stops accepting, ends open HTTP responses, closes node links.
  void Stop();

 private:
  explicit Edge(Options opts);
  void watchLoop();
  // What a reload must not change under the running node listener: its TLS
  // files must load, and a plaintext one gets no provider secrets unasked.
  base::Status checkNodeListener(const EdgeConfig& cfg) const;

  Options opts_;
  std::shared_ptr<node::Registry> registry_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<dispatch::Service> service_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<NodeSessions> sessions_;
  std::unique_ptr<HttpApi> http_;

  std::mutex reloadMu_;  // serializes Reload and Apply
  mutable base::Mutex mu_;
  std::shared_ptr<const EdgeConfig> cfg_ GUARDED_BY(mu_);

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool stopping_ = false;  // guarded by watchMu_
  std::thread watcher_;
  std::atomic<bool> stopped_{false};
};

}  // namespace orvex::edge
