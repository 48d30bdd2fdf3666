#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/mutex.h"

namespace orvex::dispatch {
class Service;
}
namespace orvex::events {
class Bus;
}

// The edge daemon's counters and their Prometheus text rendering. Counters
// are kept here; gauges (per-provider load, connected nodes, bus drops) are
// read from the service and the bus at render time.
namespace orvex::edge {

// Thread safety: every method is safe from any thread; mu_ guards the
// counter maps and is never held while the service or the bus is read.
// Lease grants and releases are the dispatch queue's own counts.
class Metrics {
 public:
  // Upper bounds (seconds) of the HTTP latency histogram's buckets.
  static constexpr std::array<double, 12> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                             0.05,   0.1,   0.25,   0.5,   1,     5};

  // A provider-pool or queued submission's outcome: its queue reason when it
  // was placed ("dispatched" at once; "capacity_full" or
  // "long_context_capacity_full" after a wait), else the label
  // dispatch::queueOutcomeOf gives its error ("queue_full", "queue_timeout",
  // "cancelled", "no_provider", "error").
  void QueueOutcome(const std::string& reason) EXCLUDES(mu_);
  // A node link's end, by disconnect reason.
  void LinkEnd(const std::string& reason) EXCLUDES(mu_);
  // A registration attempt: "accepted", or the refusal's short label (a
  // refusal is counted in orvex_node_registrations_refused_total too).
  void Registration(const std::string& result) EXCLUDES(mu_);
  // Links that have not registered yet, now.
  void SetPendingLinks(int64_t n) { pendingLinks_.store(n, std::memory_order_relaxed); }
  // Source addresses whose wrong tokens are being held back, now.
  void SetPenalizedSources(int64_t n) { penalizedSources_.store(n, std::memory_order_relaxed); }
  // A node whose link was replaced too often and began a cool-down.
  void NodeLinkFlap(const std::string& nodeID) EXCLUDES(mu_);
  // A configuration reload: "applied" or "refused".
  void Reload(const std::string& result) EXCLUDES(mu_);
  // A node's answer to a configuration refresh: its status name, or
  // "no_answer" (none within node_listener.refresh_timeout_ms, or the link
  // failed).
  void ConfigRefresh(const std::string& result) EXCLUDES(mu_);
  // One HTTP request's route pattern, status and duration.
  void HttpRequest(const std::string& route, int status, std::chrono::nanoseconds elapsed) EXCLUDES(mu_);

  // The whole exposition, in the Prometheus text format (version 0.0.4).
  std::string Render(const dispatch::Service& service, const events::Bus* bus) const EXCLUDES(mu_);

 private:
  struct histogram {
    std::array<uint64_t, kLatencyBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  mutable base::Mutex mu_;
  std::map<std::string, uint64_t> queueOutcomes_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> linkEnds_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> registrations_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> registrationsRefused_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> linkFlaps_ GUARDED_BY(mu_);
  std::atomic<int64_t> pendingLinks_{0};
  std::atomic<int64_t> penalizedSources_{0};
  std::map<std::string, uint64_t> reloads_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> refreshes_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int>, uint64_t> httpRequests_ GUARDED_BY(mu_);
  std::map<std::string, histogram> httpLatency_ GUARDED_BY(mu_);
};

struct NodeState;
// Each configured node's series: connected or not, since when offline, its
// accepted registrations, replaced links and link ends by reason. The node
// label takes configured node IDs only, so the series are bounded by the
// configuration.
std::string RenderNodeStates(const std::vector<NodeState>& nodes);

struct HttpServerStats;
// The HTTP server's own series: open connections, connections accepted and
// the hits of each limit.
std::string RenderHttpServerStats(const HttpServerStats& st);

// Escapes a label value for the text format (backslash, quote, newline).
std::string EscapeLabel(const std::string& v);

}  // namespace orvex::edge
