#pragma once

// A small simulated worker node for dispatch tests and benchmarks: a real
// link over a socketpair() whose edge side is wired to a Service the way the
// edge's connection handling wires it (run events to the bus and the run
// lifecycle hook, tunnel frames to the router, the link's end to the
// disconnect hook and the registry: WireNodeLink), and whose node side answers RunRequest
// with RunEvents, ProviderTunnelRequest with tunnel frames and
// NodeCommandRequest with a NodeCommandResponse.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/dispatch/dispatch.h"
#include "orvex/events/bus.h"
#include "orvex/link/tcp_client.h"
#include "orvex/node/registry.h"

namespace orvex::dispatch::testing {

inline link::ParserMap edgeParsers() {
  return link::MakeParserMap<orvex::RunEvent, orvex::ProviderTunnelFrame, orvex::NodeCommandResponse,
                             orvex::EdgeNodeEvent>();
}

inline link::ParserMap nodeParsers() {
  return link::MakeParserMap<orvex::RunRequest, orvex::ProviderTunnelRequest, orvex::NodeCommandRequest,
                             orvex::CancelRequest>();
}

// One simulated node. Thread-safe; the node side's handlers run on its link's
// receive thread.
class TestNode {
 public:
  enum class RunMode {
    kComplete,  // answers each run with "started" then "complete"
    kHold,      // records the run; the test ends it (sendRunEvent)
  };
  enum class TunnelMode {
    kStream,  // RESPONSE_START (200), BODY frames, END
    kHold,    // records the tunnel; the test sends its frames
  };
  enum class CommandMode {
    kAnswer,  // answers with commandResult / commandError / usageRawOutput
    kSilent,  // never answers
  };
  struct Options {
    std::string nodeID{};
    std::string alias{};
    RunMode runMode = RunMode::kHold;
    TunnelMode tunnelMode = TunnelMode::kHold;
    CommandMode commandMode = CommandMode::kAnswer;
    StringMap commandResult{};
    std::string commandError{};
    std::string usageRawOutput{};
    int bodyFrames = 1;
    std::string body = "hello";
    bool registerEntry = true;  // put the entry into the registry
  };

  TestNode(Options opts, const std::shared_ptr<Service>& svc, const std::shared_ptr<events::Bus>& bus,
           const std::shared_ptr<node::Registry>& registry)
      : opts_(std::move(opts)), bus_(bus) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    edge_ = link::NewTcpClient(fds[0], 0, 0, edgeParsers());
    // Wired and registered the way the edge's connection handling does it.
    entry_ = std::make_shared<node::NodeEntry>(opts_.nodeID, opts_.alias, edge_);
    WireNodeLink(edge_, svc, bus, registry, entry_);
    node_ = link::NewTcpClient(fds[1], 0, 0, nodeParsers());
    link::AddListenerTyped<orvex::RunRequest>(
        *node_, [this](const std::shared_ptr<const orvex::RunRequest>& r) { onRun(*r); });
    link::AddListenerTyped<orvex::ProviderTunnelRequest>(
        *node_, [this](const std::shared_ptr<const orvex::ProviderTunnelRequest>& r) { onTunnel(*r); });
    link::AddListenerTyped<orvex::CancelRequest>(*node_, [this](const std::shared_ptr<const orvex::CancelRequest>& r) {
      std::lock_guard lk(mu_);
      if (r->run_id().starts_with(kMarkPrefix)) {
        marksFromEdge_++;
      } else {
        cancels_.push_back(*r);
      }
      cv_.notify_all();
    });
    link::AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *node_, [this](const orvex::NodeCommandRequest& r) { return onCommand(r); });
    if (opts_.registerEntry) {
      registry->Register(entry_);
      svc->HandleNodeRegistered(entry_->NodeID);
    }
  }

  ~TestNode() {
    if (node_) (void)node_->Close();
    if (edge_) (void)edge_->Close();
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const std::string& id() const { return opts_.nodeID; }
  const node::NodeEntryPtr& entry() const { return entry_; }
  const std::shared_ptr<link::TcpClient>& edgeClient() const { return edge_; }
  const std::shared_ptr<link::TcpClient>& nodeClient() const { return node_; }

  // Closes the node's end of the link: the edge sees "remote_closed" and
  // reports the disconnect.
  void disconnect() { (void)node_->Close(); }

  // ---- What the node received ----
  bool waitRuns(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(timeout, [&] { return runs_.size() >= n; });
  }
  bool waitTunnels(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(timeout, [&] { return tunnels_.size() >= n; });
  }
  bool waitCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(timeout, [&] { return commands_.size() >= n; });
  }
  bool waitCancels(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(timeout, [&] { return cancels_.size() >= n; });
  }
  std::vector<orvex::CancelRequest> cancels() const {
    std::lock_guard lk(mu_);
    return cancels_;
  }
  std::vector<orvex::RunRequest> runs() const {
    std::lock_guard lk(mu_);
    return runs_;
  }
  std::vector<orvex::ProviderTunnelRequest> tunnels() const {
    std::lock_guard lk(mu_);
    return tunnels_;
  }
  std::vector<orvex::NodeCommandRequest> commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }
  size_t runCount() const {
    std::lock_guard lk(mu_);
    return runs_.size();
  }
  size_t tunnelCount() const {
    std::lock_guard lk(mu_);
    return tunnels_.size();
  }
  // Called (on the node's receive thread) for every RunRequest, after it is recorded.
  void onRunReceived(std::function<void(const orvex::RunRequest&)> fn) {
    std::lock_guard lk(mu_);
    onRunReceived_ = std::move(fn);
  }

  // ---- Ordering marks ----
  // A link delivers in order and each side handles what it receives on one
  // thread: once a mark sent after some messages has been handled, so have
  // they. A test that expects "nothing more happened" sends a mark and waits
  // for it instead of sleeping.

  // Sends a mark from the edge's end of the link and waits until the node has
  // received it: whatever the edge sent on this link before is recorded here.
  bool syncFromEdge(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t want = 0;
    {
      std::lock_guard lk(mu_);
      want = marksFromEdge_ + 1;
    }
    orvex::CancelRequest mark;
    mark.set_run_id(kMarkPrefix + std::to_string(want));
    if (!edge_->Send(mark).ok()) return false;
    return waitFor(timeout, [&] { return marksFromEdge_ >= want; });
  }

  // Sends a mark run event from the node and waits until the edge has
  // published it: every run event this node sent before has been through the
  // bus and the service's run lifecycle hook.
  bool syncFromNode(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto bus = bus_.lock();
    if (!bus) return false;
    const std::string runID = kMarkPrefix + opts_.nodeID + "-" + std::to_string(++marksFromNode_);
    auto sub = bus->SubscribeRun(runID, 4);
    bool seen = false;
    if (sendRunEvent(runID, "mark").ok()) {
      events::RunEventPtr ev;
      seen = sub.queue->Take(ev, {}, std::chrono::steady_clock::now() + timeout) == base::ChanStatus::kOk &&
             ev->type() == "mark";
    }
    sub.cancel();
    return seen;
  }

  // ---- What the node sends ----
  base::Status sendRunEvent(const std::string& runID, const std::string& type, const std::string& delta = "") {
    orvex::RunEvent ev;
    ev.set_run_id(runID);
    ev.set_type(type);
    ev.set_delta(delta);
    ev.set_node_id(opts_.nodeID);
    return node_->Send(ev);
  }
  base::Status sendFrame(const std::string& runID, int64_t seq, orvex::ProviderTunnelFrameKind kind,
                         const std::string& body = "", int32_t status = 0, const std::string& error = "") {
    orvex::ProviderTunnelFrame f;
    f.set_run_id(runID);
    f.set_tunnel_id(runID + "-tunnel");
    f.set_sequence(seq);
    f.set_kind(kind);
    f.set_body(body);
    f.set_status_code(status);
    f.set_error(error);
    f.set_end(kind == orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
    return node_->Send(f);
  }

 private:
  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, pred);
  }

  void onRun(const orvex::RunRequest& r) {
    std::function<void(const orvex::RunRequest&)> hook;
    {
      std::lock_guard lk(mu_);
      runs_.push_back(r);
      hook = onRunReceived_;
      cv_.notify_all();
    }
    if (hook) hook(r);
    if (opts_.runMode == RunMode::kComplete) {
      (void)sendRunEvent(r.run_id(), "started");
      (void)sendRunEvent(r.run_id(), "complete");
    }
  }

  void onTunnel(const orvex::ProviderTunnelRequest& r) {
    {
      std::lock_guard lk(mu_);
      tunnels_.push_back(r);
      cv_.notify_all();
    }
    if (opts_.tunnelMode == TunnelMode::kStream) {
      int64_t seq = 0;
      (void)sendFrame(r.run_id(), seq++, orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "", 200);
      for (int i = 0; i < opts_.bodyFrames; ++i) {
        (void)sendFrame(r.run_id(), seq++, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, opts_.body);
      }
      (void)sendFrame(r.run_id(), seq++, orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
    }
  }

  base::Result<orvex::NodeCommandResponse> onCommand(const orvex::NodeCommandRequest& r) {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(r);
      cv_.notify_all();
    }
    if (opts_.commandMode == CommandMode::kSilent) return base::Error("not answering");
    orvex::NodeCommandResponse res;
    res.set_request_id(r.request_id());
    res.set_type(r.type());
    res.set_adapter(r.adapter());
    res.set_target(r.target());
    res.set_session_id(r.session_id());
    res.set_error(opts_.commandError);
    for (const auto& [k, v] : opts_.commandResult) (*res.mutable_result())[k] = v;
    if (!opts_.usageRawOutput.empty()) res.mutable_usage_status()->set_raw_output(opts_.usageRawOutput);
    return res;
  }

  static constexpr const char* kMarkPrefix = "test-mark-";

  const Options opts_;
  const std::weak_ptr<events::Bus> bus_;
  std::atomic<int> marksFromNode_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<orvex::RunRequest> runs_;
  std::vector<orvex::ProviderTunnelRequest> tunnels_;
  std::vector<orvex::NodeCommandRequest> commands_;
  std::vector<orvex::CancelRequest> cancels_;
  size_t marksFromEdge_ = 0;  // marks received from the edge (syncFromEdge)
  std::function<void(const orvex::RunRequest&)> onRunReceived_;
  std::shared_ptr<link::TcpClient> edge_;
  std::shared_ptr<link::TcpClient> node_;
  node::NodeEntryPtr entry_;
};

// ---- Configuration helpers ----

// An enabled, available provider serving models with the given capacity.
inline config::NodeProviderConf makeProvider(std::string id, std::string type, std::string adapter,
                                             std::vector<std::string> models, int64_t capacity,
                                             int64_t longCapacity = 0, int64_t priority = 0) {
  config::NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = std::move(type);
  p.Adapter = std::move(adapter);
  p.Models = std::move(models);
  p.Health = "available";
  p.Capacity = capacity;
  p.LongContextCapacity = longCapacity;
  p.Priority = priority;
  return p;
}

inline node::NodeRecordPtr makeRecord(std::string id, std::vector<config::NodeProviderConf> providers,
                                      config::AdaptersConf adapters = {}) {
  auto rec = std::make_shared<node::NodeRecord>();
  rec->ID = std::move(id);
  rec->Token = "token-" + rec->ID;
  rec->Providers = std::move(providers);
  rec->Adapters = std::move(adapters);
  return rec;
}

inline node::NodeStorePtr makeStore(const std::vector<node::NodeRecordPtr>& records) {
  auto store = node::NewNodeStore();
  for (const auto& r : records) store->Add(r);
  return store;
}

inline config::ModelCatalogEntry makeCatalogEntry(std::string id, StringMap providers) {
  config::ModelCatalogEntry e;
  e.ID = std::move(id);
  e.Providers = std::move(providers);
  return e;
}

// A registry, a bus and a service built as the edge builds them.
struct TestEdge {
  std::shared_ptr<node::Registry> registry = node::NewRegistry();
  std::shared_ptr<events::Bus> bus = events::NewBus();
  std::shared_ptr<Service> svc = New(registry, bus);

  std::unique_ptr<TestNode> addNode(TestNode::Options opts) {
    return std::make_unique<TestNode>(std::move(opts), svc, bus, registry);
  }
};

// Reads the run's events until a terminal one ("complete", "error",
// "cancelled") or the time-out; returns the event types read, in order.
inline std::vector<std::string> readRunUntilTerminal(const RunResult& run,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::string> types;
  auto q = run.Stream().Events;
  if (!q) return types;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    events::RunEventPtr ev;
    if (q->Take(ev, {}, deadline) != base::ChanStatus::kOk) return types;
    types.push_back(ev->type());
    if (ev->type() == "complete" || ev->type() == "error" || ev->type() == "cancelled") return types;
  }
}

// Reads tunnel frames until the stream ends or the time-out.
inline std::vector<ProviderTunnelFramePtr> readTunnel(const ProviderTunnelResult& t,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<ProviderTunnelFramePtr> frames;
  auto q = t.Stream().Frames;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ProviderTunnelFramePtr f;
    if (q->Take(f, {}, deadline) != base::ChanStatus::kOk) return frames;
    frames.push_back(f);
  }
}

}  // namespace orvex::dispatch::testing
