/*
 * Turns the edge's operating figures into Prometheus text. Two kinds of data meet here: event
 * counts that the recording methods add to maps under mu_, and current figures fetched or passed
 * in at render time. Metrics::Render joins both into one string, while RenderNodeStates and
 * RenderHttpServerStats format plain structs and touch no shared state. In every case a family's
 * HELP and TYPE lines come before its samples, and free-text label values go through EscapeLabel.
 */
#include "orvex/edge/metrics.h"

#include "orvex/edge/http_server.h"
#include "orvex/edge/node_sessions.h"

#include <fmt/format.h>

#include "orvex/dispatch/dispatch.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/events/bus.h"

namespace orvex::edge {

namespace {

// operator[] inserts a missing key with the value 0, so the first event leaves it at 1. Entries
// are never removed, so each distinct key stays a series for the life of the Metrics object;
// callers should pass keys from a bounded set. The maps are guarded by mu_, which the caller must
// already hold.
void bump(std::map<std::string, uint64_t>& m, const std::string& key) { m[key]++; }

void counterFamily(std::string& out, const char* name, const char* help, const char* label,
                   const std::map<std::string, uint64_t>& m) {
  // The header is written even for an empty map, so the family is announced before its first event
  // but has no samples yet.
  out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", name, help, name);
  // Doubled braces are fmt's escape for a literal brace. With label "result", key "applied" and
  // count 3, the sample reads name{result="applied"} 3. Since std::map iterates in key order, the
  // output order is stable between scrapes.
  for (const auto& [k, v] : m) out += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, EscapeLabel(k), v);
}

void gauge(std::string& out, const char* name, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

}  // namespace

std::string RenderNodeStates(const std::vector<NodeState>& nodes) {
  std::string out;
  gauge(out, "orvex_node_connected", "Whether each configured node has a registered link (1) or is offline (0).");
  // The nodes are walked once per family rather than once overall, because the text format wants
  // all samples of a family in one group under its header.
  for (const auto& n : nodes) {
    out += fmt::format("orvex_node_connected{{node=\"{}\"}} {}\n", EscapeLabel(n.nodeID), n.connected ? 1 : 0);
  }
  gauge(out, "orvex_node_offline_since_seconds",
        "When each offline configured node went offline (Unix time): its last disconnect, or when the edge began "
        "to know it. Connected nodes have no series.");
  for (const auto& n : nodes) {
    // Skipping connected nodes makes the series disappear when a node comes back, so its presence
    // alone means offline.
    if (n.connected) continue;
    out += fmt::format("orvex_node_offline_since_seconds{{node=\"{}\"}} {}\n", EscapeLabel(n.nodeID),
                       n.offlineSinceUnix);
  }
  out += "# HELP orvex_node_accepted_registrations_total Registrations of each configured node the edge accepted.\n"
         "# TYPE orvex_node_accepted_registrations_total counter\n";
  for (const auto& n : nodes) {
    out += fmt::format("orvex_node_accepted_registrations_total{{node=\"{}\"}} {}\n", EscapeLabel(n.nodeID),
                       n.registrations);
  }
  out += "# HELP orvex_node_replacements_total Links of each configured node replaced by a newer link of the node.\n"
         "# TYPE orvex_node_replacements_total counter\n";
  for (const auto& n : nodes) {
    out += fmt::format("orvex_node_replacements_total{{node=\"{}\"}} {}\n", EscapeLabel(n.nodeID), n.replacements);
  }
  out += "# HELP orvex_node_disconnects_total Registered links of each configured node that ended, by disconnect "
         "reason (replaced links included).\n"
         "# TYPE orvex_node_disconnects_total counter\n";
  for (const auto& n : nodes) {
    // One sample per node and reason pair; a node with no recorded disconnects adds none.
    for (const auto& [reason, count] : n.disconnects) {
      out += fmt::format("orvex_node_disconnects_total{{node=\"{}\",reason=\"{}\"}} {}\n", EscapeLabel(n.nodeID),
                         EscapeLabel(reason), count);
    }
  }
  return out;
}

std::string RenderHttpServerStats(const HttpServerStats& st) {
  std::string out;
  out += "# HELP orvex_http_open_connections HTTP connections open now.\n";
  out += "# TYPE orvex_http_open_connections gauge\n";
  out += fmt::format("orvex_http_open_connections {}\n", st.openConnections);
  out += "# HELP orvex_http_connections_total HTTP connections accepted, refused ones included.\n";
  out += "# TYPE orvex_http_connections_total counter\n";
  out += fmt::format("orvex_http_connections_total {}\n", st.acceptedConnections);
  out += "# HELP orvex_http_limit_hits_total Requests or connections refused or ended by an HTTP limit.\n";
  out += "# TYPE orvex_http_limit_hits_total counter\n";
  // Samples keep the order of limitHits, and an empty list leaves just the two header lines.
  for (const auto& [limit, n] : st.limitHits) {
    out += fmt::format("orvex_http_limit_hits_total{{limit=\"{}\"}} {}\n", EscapeLabel(limit), n);
  }
  return out;
}

std::string EscapeLabel(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::QueueOutcome(const std::string& reason) {
  base::MutexLock lk(mu_);
  bump(queueOutcomes_, reason);
}

void Metrics::LinkEnd(const std::string& reason) {
  base::MutexLock lk(mu_);
  bump(linkEnds_, reason);
}

void Metrics::Registration(const std::string& result) {
  base::MutexLock lk(mu_);
  bump(registrations_, result);
  // A refusal is counted in both maps, an acceptance in registrations_ alone. After one "accepted"
  // and two "deadline" results, registrations_ holds both keys while registrationsRefused_ holds
  // only deadline with 2. Both updates happen under one lock, so a render never sees one without
  // the other.
  if (result != "accepted") bump(registrationsRefused_, result);
}

void Metrics::NodeLinkFlap(const std::string& nodeID) {
  base::MutexLock lk(mu_);
  bump(linkFlaps_, nodeID);
}

void Metrics::Reload(const std::string& result) {
  base::MutexLock lk(mu_);
  bump(reloads_, result);
}

void Metrics::ConfigRefresh(const std::string& result) {
  base::MutexLock lk(mu_);
  bump(refreshes_, result);
}

void Metrics::HttpRequest(const std::string& route, int status, std::chrono::nanoseconds elapsed) {
  // Converts to fractional seconds, the unit of kLatencyBuckets; 3,000,000 ns becomes 0.003. This
  // needs no shared state, so it is done before taking the lock.
  const double sec = std::chrono::duration<double>(elapsed).count();
  base::MutexLock lk(mu_);
  // Requests are counted per route and status, but latency per route only, which keeps the many
  // bucket series from multiplying by status.
  httpRequests_[{route, status}]++;
  histogram& h = httpLatency_[route];
  // Buckets are cumulative: a request is added to every bucket whose bound it does not exceed. One
  // of 0.003 s misses 0.0005, 0.001 and 0.0025 and is added to the nine from 0.005 up. One of 6 s
  // fits none and shows only in count and sum. Do not stop at the first match, as Render prints
  // these numbers without summing them.
  for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
    if (sec <= kLatencyBuckets[i]) h.buckets[i]++;
  }
  h.count++;
  h.sum += sec;
}

std::string Metrics::Render(const dispatch::Service& service, const events::Bus* bus) const {
  // Read the live figures first, without holding mu_.
  const auto nodes = service.ListNodeSnapshots();
  // Without a bus the default-constructed stats are used, so the bus series are still written.
  const events::BusStats busStats = bus != nullptr ? bus->Stats() : events::BusStats{};
  const auto leases = service.queue() ? service.queue()->leaseStats() : dispatch::modelQueueManager::leaseCounts{};

  std::string out;
  // Pairs a metric's name and help with the snapshot getter that supplies its value, so one loop
  // can print all of these gauges. A new entry's getter must be a const member returning int32_t.
  struct providerGauge {
    const char* name;
    const char* help;
    int32_t (orvex::ProviderSnapshot::*get)() const;
  };
  const providerGauge gauges[] = {
      {"orvex_provider_capacity", "Concurrent requests the provider accepts.", &orvex::ProviderSnapshot::capacity},
      {"orvex_provider_in_flight", "Requests the edge has placed on the provider and not yet seen end.",
       &orvex::ProviderSnapshot::in_flight},
      {"orvex_provider_queued", "Waiting requests the provider could serve.", &orvex::ProviderSnapshot::queued},
      {"orvex_provider_long_context_capacity", "Concurrent long-context requests the provider accepts.",
       &orvex::ProviderSnapshot::long_context_capacity},
      {"orvex_provider_long_in_flight", "Long-context requests in flight on the provider.",
       &orvex::ProviderSnapshot::long_in_flight},
      {"orvex_provider_long_queued", "Waiting long-context requests the provider could serve.",
       &orvex::ProviderSnapshot::long_queued},
  };
  for (const auto& g : gauges) {
    gauge(out, g.name, g.help);
    for (const auto& n : nodes) {
      for (const auto& p : n.ProviderSnapshots) {
        // A provider without an id is labelled with its adapter instead, and the model label takes
        // only the first served model, or stays empty when there is none.
        const std::string provider = p.id().empty() ? p.adapter() : p.id();
        const std::string model = p.served_models_size() > 0 ? p.served_models(0) : "";
        out += fmt::format("{}{{node=\"{}\",provider=\"{}\",model=\"{}\"}} {}\n", g.name, EscapeLabel(n.NodeID),
                           EscapeLabel(provider), EscapeLabel(model), (p.*(g.get))());
      }
    }
  }
  gauge(out, "orvex_connected_nodes", "Node links registered with the edge.");
  out += fmt::format("orvex_connected_nodes {}\n", nodes.size());
  out += "# HELP orvex_bus_dropped_events_total Events dropped because a subscriber's queue was full.\n"
         "# TYPE orvex_bus_dropped_events_total counter\n";
  out += fmt::format("orvex_bus_dropped_events_total{{kind=\"run\"}} {}\n", busStats.DroppedRunEvents);
  out += fmt::format("orvex_bus_dropped_events_total{{kind=\"node\"}} {}\n", busStats.DroppedNodeEvents);
  // Also read before mu_ is taken below. The live figures are therefore slightly older than the
  // counters in the same output, and the two need not agree exactly.
  const dispatch::StreamStats streams = service.GetStreamStats();
  out += "# HELP orvex_stream_reader_behind_total Streams ended because their reader fell more than the stream's "
         "buffer behind (tunnel: http.tunnel_buffer_bytes, run: http.run_event_buffer_bytes); each is cancelled on "
         "its node.\n"
         "# TYPE orvex_stream_reader_behind_total counter\n";
  out += fmt::format("orvex_stream_reader_behind_total{{kind=\"tunnel\"}} {}\n", streams.TunnelsReaderBehind);
  out += fmt::format("orvex_stream_reader_behind_total{{kind=\"run\"}} {}\n", streams.RunStreamsReaderBehind);

  // Held until the function returns, because the guarded maps are read down to the last loop.
  // Recording methods wait meanwhile, so slow work or calls into other components do not belong
  // below this line.
  base::MutexLock lk(mu_);
  counterFamily(out, "orvex_queue_outcomes_total", dispatch::kQueueOutcomesHelp, "reason", queueOutcomes_);
  // These two outcomes are also published as families of their own. Using find keeps this const
  // method from inserting keys, and a missing key prints 0, so both series exist before the first
  // such event.
  const auto full = queueOutcomes_.find("queue_full");
  const auto timedOut = queueOutcomes_.find("queue_timeout");
  out += "# HELP orvex_queue_full_total Submissions refused because their queue was full.\n"
         "# TYPE orvex_queue_full_total counter\n";
  out += fmt::format("orvex_queue_full_total {}\n", full == queueOutcomes_.end() ? 0 : full->second);
  out += "# HELP orvex_queue_timeouts_total Submissions that waited past their queue time-out.\n"
         "# TYPE orvex_queue_timeouts_total counter\n";
  out += fmt::format("orvex_queue_timeouts_total {}\n", timedOut == queueOutcomes_.end() ? 0 : timedOut->second);
  out += "# HELP orvex_lease_grants_total Slot leases granted by the provider queues.\n"
         "# TYPE orvex_lease_grants_total counter\n";
  out += fmt::format("orvex_lease_grants_total {}\n", leases.grants);
  counterFamily(out, "orvex_lease_releases_total", "Slot leases that ended, by release reason (each lease ends once).",
                "reason", leases.releases);
  gauge(out, "orvex_leases_live", "Slot leases granted and not yet released.");
  out += fmt::format("orvex_leases_live {}\n", leases.live);
  counterFamily(out, "orvex_node_link_ends_total", "Registered node links that ended, by disconnect reason.",
                "reason", linkEnds_);
  counterFamily(out, "orvex_node_registrations_total", "Registration attempts by result.", "result",
                registrations_);
  counterFamily(out, "orvex_node_registrations_refused_total",
                "Node links closed or refused before they registered, by reason: unknown_token (wrong token; the "
                "refusal is held back per source), too_many_pending (max_pending_links reached: one of the oldest "
                "waiting links was closed), too_many_pending_source (the same for max_pending_per_source), "
                "frame_too_large (first frame above max_register_frame_bytes), cooling_down (the node's link was "
                "replaced too often), too_many_links (max_links), deadline, not_registered, shutting_down.",
                "reason", registrationsRefused_);
  counterFamily(out, "orvex_node_link_flaps_total",
                "Cool-downs begun because a node's link was replaced more than max_link_replacements times in a "
                "minute (two agents sharing one token), by node.",
                "node", linkFlaps_);
  gauge(out, "orvex_node_pending_links", "Node links accepted and not yet registered, refused or closed.");
  // The two link gauges are atomics set outside mu_. Relaxed order is enough because each is a
  // lone number that no other data depends on.
  out += fmt::format("orvex_node_pending_links {}\n", pendingLinks_.load(std::memory_order_relaxed));
  gauge(out, "orvex_node_penalized_sources", "Source addresses remembered for wrong tokens (their refusals are held back).");
  out += fmt::format("orvex_node_penalized_sources {}\n", penalizedSources_.load(std::memory_order_relaxed));
  counterFamily(out, "orvex_config_reloads_total", "Configuration reloads by result.", "result", reloads_);
  counterFamily(out, "orvex_node_config_refreshes_total",
                "Configuration refreshes sent to nodes, by the node's answer (its status, or no_answer when none "
                "came within node_listener.refresh_timeout_ms).",
                "result", refreshes_);
  out += "# HELP orvex_http_requests_total HTTP requests by route and status.\n"
         "# TYPE orvex_http_requests_total counter\n";
  for (const auto& [k, v] : httpRequests_) {
    out += fmt::format("orvex_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", EscapeLabel(k.first),
                       k.second, v);
  }
  out += "# HELP orvex_http_request_duration_seconds Time to the end of the HTTP response.\n"
         "# TYPE orvex_http_request_duration_seconds histogram\n";
  for (const auto& [route, h] : httpLatency_) {
    // Escaped once per route and reused for its 15 lines: twelve buckets, +Inf, sum and count.
    const std::string r = EscapeLabel(route);
    for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
      out += fmt::format("orvex_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n", r,
                         kLatencyBuckets[i], h.buckets[i]);
    }
    // The +Inf bucket must equal the total count, so it is printed from h.count; this is where
    // requests slower than the last bound, 5 s, are included.
    out += fmt::format("orvex_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n", r, h.count);
    out += fmt::format("orvex_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", r, h.sum);
    out += fmt::format("orvex_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", r, h.count);
  }
  return out;
}

}  // namespace orvex::edge
