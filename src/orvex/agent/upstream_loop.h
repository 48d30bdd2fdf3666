#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"

namespace orvex::agent {

class UpstreamExchange;

// UpstreamLoop is the agent's own HTTP/1.1 client for model servers reached
// over plain HTTP: one thread running an Asio context, on which every
// UpstreamExchange reads its answer, and the connections kept open between
// exchanges (per host and port, tried for liveness before each reuse). The
// number of threads does not grow with the number of open exchanges (a name
// to resolve may add Asio's one resolver thread).
//
// The handlers that run on the loop's thread in one turn (everything ready
// after one wait) share one PostBatch, so the tunnel frames they make leave
// together; with one exchange under way, what the turn's first handler made
// leaves before the rest of the turn runs (there is nothing to gather it
// with). TakeKept, Keep and Kept are safe from any thread. The destructor
// stops the thread and closes every connection; it must not run on the
// loop's thread, so exchanges hold the loop weakly.
class UpstreamLoop {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::chrono::steady_clock;

  UpstreamLoop();
  ~UpstreamLoop();
  UpstreamLoop(const UpstreamLoop&) = delete;
  UpstreamLoop& operator=(const UpstreamLoop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }

  // A kept connection to key ("host port") that is still open, newest first;
  // none when there is none. A connection the server closed, or that holds
  // bytes nobody asked for, is closed here instead.
  std::optional<Socket> TakeKept(const std::string& key);
  // Keeps the connection of an exchange that ended cleanly, for the next
  // exchange with the same server; closes it when kKeptConnections are kept.
  void Keep(const std::string& key, Socket socket);
  // Connections kept now, for tests and status.
  size_t Kept() const;

  // What the transport status reports of the client.
  struct Counts {
    size_t exchanges = 0;  // under way
    size_t kept = 0;       // connections kept open for reuse
    uint64_t opened = 0;   // connections opened since the start
    uint64_t retried = 0;  // requests sent again after a kept connection's server closed it
  };
  Counts Stats() const;
  // Exchanges under way.
  size_t Active() const;
  // The loop's thread (see LoopRef).
  std::thread::id ThreadId() const { return thread_.get_id(); }
  // Counted by exchanges as they open connections and retry.
  void CountOpened() { opened_.fetch_add(1, std::memory_order_relaxed); }
  void CountRetried() { retried_.fetch_add(1, std::memory_order_relaxed); }

  // Exchanges under way register here, so that the destructor can cancel
  // what still runs (an exchange cannot reach a loop that is going: it holds
  // the loop weakly). Any thread.
  void Register(const std::shared_ptr<UpstreamExchange>& x);
  void Unregister(const UpstreamExchange* x);

  // Connections kept open, to all servers together (as many as an agent
  // runs exchanges at once in common use).
  static constexpr size_t kKeptConnections = 512;
  // A kept connection unused this long is closed (model servers close idle
  // connections themselves after a few seconds; this bounds the rest).
  static constexpr std::chrono::seconds kKeptFor{30};

 private:
  struct KeptSocket {
    Socket socket;
    Clock::time_point since;
  };
  void run();
  void sweepSoon();
  void sweep();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer sweepTimer_;  // loop thread only

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::deque<KeptSocket>> kept_ GUARDED_BY(mu_);  // oldest first
  size_t keptCount_ GUARDED_BY(mu_) = 0;
  std::unordered_map<const UpstreamExchange*, std::weak_ptr<UpstreamExchange>> active_ GUARDED_BY(mu_);
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> retried_{0};
  std::thread thread_;
};

// The agent's plain-HTTP client on more than one core: a few UpstreamLoops,
// each new exchange given to the one with the fewest exchanges under way
// (the first on a tie), so that under load reading answers and framing them
// for the link spread over that many threads, while exchanges one after the
// other stay on the first loop and reuse its kept connection (each loop
// keeps its own). The number is fixed at construction: threads do not grow
// with the exchanges. Safe from any thread.
class UpstreamLoops {
 public:
  // n loops (at least one).
  explicit UpstreamLoops(size_t n);
  // One loop per core, at most kMaxLoops.
  static size_t DefaultCount();
  static constexpr size_t kMaxLoops = 4;

  // The loop for the next exchange (the least busy).
  std::shared_ptr<UpstreamLoop> Next();
  size_t Size() const { return loops_.size(); }
  // Every loop's counts added up.
  UpstreamLoop::Counts Stats() const;

 private:
  const std::vector<std::shared_ptr<UpstreamLoop>> loops_;
};

}  // namespace orvex::agent
