#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/wait.h"
#include "orvex/agent/node_agent.h"
#include "orvex/link/stream.h"
#include "orvex/link/communicator.h"
#include "orvex/link/tcp_client.h"
#include "orvex/link/tls_stream.h"
#include "orvex/runtime.pb.h"

namespace orvex::agent::testing {

using namespace std::chrono_literals;

// Generous bound for "eventually": the machine is shared and slow at times.
inline constexpr auto kEventually = testutil::kWaitBound;

using testutil::WaitUntil;

// FakeEdge is the edge's side of the session in a test: it accepts the
// agent's link on a loopback port, answers its RegisterRequest (accepting
// with a payload, or refusing), records every RunEvent and tunnel frame, and
// sends runs, tunnels, cancels, commands and refreshes on the newest link.
class FakeEdge {
 public:
  explicit FakeEdge(orvex::NodeConfigPayload payload = {}) : payload_(std::move(payload)) { Start(0); }
  ~FakeEdge() { Shutdown(); }

  // Listens on 127.0.0.1:port (0: a free port) and accepts links on its own
  // thread. Each link's listeners are installed before its first byte is
  // read, so the agent's RegisterRequest, written as soon as it connects,
  // always finds them.
  void Start(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    stopAccept_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Stops listening and closes every link (the edge goes away).
  void Shutdown() {
    stopAccept_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::shared_ptr<link::TcpClient>> clients;
    {
      std::lock_guard lk(mu_);
      clients.swap(clients_);
    }
    for (auto& c : clients) (void)c->Close();
  }

  uint16_t Port() const { return port_; }

  // Serves later links over TLS with this context (null: plain TCP).
  void UseTls(std::shared_ptr<const link::TlsContext> ctx) {
    std::lock_guard lk(mu_);
    tls_ = std::move(ctx);
  }
  // The application bytes read from every TLS link: what a node told this
  // edge after the handshake.
  size_t TlsBytesRead() const { return tlsBytes_->load(); }
  // TLS links accepted so far.
  int TlsLinks() const { return tlsLinks_.load(); }

  void Refuse(std::string reason) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(reason);
  }

  int Registrations() const {
    std::lock_guard lk(mu_);
    return registrations_;
  }
  std::string LastToken() const {
    std::lock_guard lk(mu_);
    return lastToken_;
  }

  std::shared_ptr<link::TcpClient> Link() const {
    std::lock_guard lk(mu_);
    return clients_.empty() ? nullptr : clients_.back();
  }

  base::Status Send(const google::protobuf::Message& m) {
    auto l = Link();
    if (!l) return base::Error("no link");
    return l->Send(m);
  }

  base::Result<std::shared_ptr<const orvex::NodeCommandResponse>> Command(const orvex::NodeCommandRequest& req) {
    auto l = Link();
    if (!l) return base::Error("no link");
    return link::SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*l, req, 15s);
  }

  base::Result<std::shared_ptr<const orvex::NodeConfigRefreshResponse>> Refresh(const orvex::NodeConfigPayload& p) {
    auto l = Link();
    if (!l) return base::Error("no link");
    orvex::NodeConfigRefreshRequest req;
    req.set_request_id("refresh-1");
    *req.mutable_config() = p;
    return link::SendRequestTyped<orvex::NodeConfigRefreshRequest, orvex::NodeConfigRefreshResponse>(*l, req, 15s);
  }

  std::vector<orvex::RunEvent> Events(const std::string& runId) const {
    std::lock_guard lk(mu_);
    std::vector<orvex::RunEvent> out;
    for (const auto& e : events_) {
      if (e.run_id() == runId) out.push_back(e);
    }
    return out;
  }
  std::vector<orvex::ProviderTunnelFrame> Frames(const std::string& tunnelId) const {
    std::lock_guard lk(mu_);
    std::vector<orvex::ProviderTunnelFrame> out;
    for (const auto& f : frames_) {
      if (f.tunnel_id() == tunnelId) out.push_back(f);
    }
    return out;
  }

  // When set, tunnel frames go to this callback (on the link's receive
  // thread) instead of being recorded. Set before the agent connects.
  void OnFrame(std::function<void(const orvex::ProviderTunnelFrame&)> fn) { onFrame_ = std::move(fn); }

  static bool Terminal(const std::string& t) { return t == "complete" || t == "error" || t == "cancelled"; }

  // Waits for the run's terminal event and returns all its events.
  std::vector<orvex::RunEvent> WaitRunEnd(const std::string& runId) const {
    WaitUntil([&] {
      for (const auto& e : Events(runId)) {
        if (Terminal(e.type())) return true;
      }
      return false;
    });
    return Events(runId);
  }
  std::vector<orvex::ProviderTunnelFrame> WaitTunnelEnd(const std::string& tunnelId) const {
    WaitUntil([&] {
      for (const auto& f : Frames(tunnelId)) {
        if (f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_END || f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR) {
          return true;
        }
      }
      return false;
    });
    return Frames(tunnelId);
  }

 private:
  // A stream whose reads wait until Open: the link's reader starts at once,
  // but sees no byte before the listeners exist.
  class GatedStream final : public link::Stream {
   public:
    explicit GatedStream(int fd) : inner_(fd) {}
    void Open() { gate_.Raise(); }
    base::Result<size_t> Read(void* buf, size_t n) override {
      gate_.Wait();
      return inner_.Read(buf, n);
    }
    base::Result<size_t> Write(const void* buf, size_t n) override { return inner_.Write(buf, n); }
    base::Result<size_t> WriteV(const struct iovec* iov, int iovcnt) override { return inner_.WriteV(iov, iovcnt); }
    base::Status Close() override {
      auto st = inner_.Close();
      gate_.Raise();
      return st;
    }

   private:
    link::FdStream inner_;
    base::Signal gate_;
  };

  // Counts the bytes read through a stream.
  class CountingStream final : public link::Stream {
   public:
    CountingStream(std::unique_ptr<link::Stream> inner, std::shared_ptr<std::atomic<size_t>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    base::Result<size_t> Read(void* buf, size_t n) override {
      auto r = inner_->Read(buf, n);
      if (r.ok()) *count_ += *r;
      return r;
    }
    base::Result<size_t> Write(const void* buf, size_t n) override { return inner_->Write(buf, n); }
    base::Result<size_t> WriteV(const struct iovec* iov, int cnt) override { return inner_->WriteV(iov, cnt); }
    base::Status Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<link::Stream> inner_;
    std::shared_ptr<std::atomic<size_t>> count_;
  };

  void acceptLoop() {
    auto parsers = link::MakeParserMap<orvex::RegisterRequest, orvex::RunEvent, orvex::ProviderTunnelFrame,
                                       orvex::NodeCommandResponse, orvex::NodeConfigRefreshResponse>();
    while (!stopAccept_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::shared_ptr<const link::TlsContext> tls;
      {
        std::lock_guard lk(mu_);
        tls = tls_;
      }
      if (tls) {
        auto s = link::TlsStream::Accept(fd, tls, 10s);
        if (!s.ok()) continue;
        ++tlsLinks_;
        (void)link::NewTcpClient(std::make_unique<CountingStream>(std::move(*s), tlsBytes_), 0, 0, parsers,
                                 [this](const std::shared_ptr<link::TcpClient>& c) { onClient(c); });
        continue;
      }
      auto stream = std::make_unique<GatedStream>(fd);
      GatedStream* gate = stream.get();
      auto c = link::NewTcpClient(std::move(stream), 0, 0, parsers);
      onClient(c);
      gate->Open();
    }
  }

  void onClient(std::shared_ptr<link::TcpClient> c) {
    link::AddRequestListenerTyped<orvex::RegisterRequest, orvex::RegisterResponse>(
        *c, [this](const orvex::RegisterRequest& req) -> base::Result<orvex::RegisterResponse> {
          std::lock_guard lk(mu_);
          ++registrations_;
          lastToken_ = req.token();
          orvex::RegisterResponse res;
          if (!refuse_.empty()) {
            res.set_accepted(false);
            res.set_reason(refuse_);
            return res;
          }
          res.set_accepted(true);
          res.set_node_id("node-a");
          res.set_alias("alpha");
          *res.mutable_config() = payload_;
          return res;
        });
    link::AddListenerTyped<orvex::RunEvent>(*c, [this](const std::shared_ptr<const orvex::RunEvent>& e) {
      std::lock_guard lk(mu_);
      events_.push_back(*e);
    });
    link::AddListenerTyped<orvex::ProviderTunnelFrame>(
        *c, [this](const std::shared_ptr<const orvex::ProviderTunnelFrame>& f) {
          if (onFrame_) {
            onFrame_(*f);
            return;
          }
          std::lock_guard lk(mu_);
          frames_.push_back(*f);
        });
    std::lock_guard lk(mu_);
    clients_.push_back(std::move(c));
  }

  const orvex::NodeConfigPayload payload_;
  std::function<void(const orvex::ProviderTunnelFrame&)> onFrame_;
  int listenFd_ = -1;
  std::atomic<bool> stopAccept_{false};
  std::thread acceptThread_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<link::TcpClient>> clients_;
  std::string refuse_;
  std::shared_ptr<const link::TlsContext> tls_;
  std::shared_ptr<std::atomic<size_t>> tlsBytes_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<int> tlsLinks_{0};
  int registrations_ = 0;
  std::string lastToken_;
  std::vector<orvex::RunEvent> events_;
  std::vector<orvex::ProviderTunnelFrame> frames_;
};

// An agent running on its own thread against a FakeEdge; stopped and joined
// by the destructor.
class AgentRunner {
 public:
  AgentRunner(uint16_t port, std::string token = "secret-token",
              const std::function<void(AgentOptions&)>& tweak = nullptr) {
    AgentOptions o;
    o.edgeHost = "127.0.0.1";
    o.edgePort = port;
    o.token = std::move(token);
    o.heartbeatIntervalSec = 0;
    o.backoffInitial = 50ms;
    o.backoffMax = 200ms;
    o.registerTimeout = 10s;
    if (tweak) tweak(o);
    agent_ = NodeAgent::New(o);
    thread_ = std::thread([this] { rc_ = agent_->Run(); });
  }
  ~AgentRunner() { Stop(); }
  int Stop() {
    agent_->Stop();
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  // Waits for Run to return on its own.
  bool WaitExit() {
    if (!WaitUntil([&] { return done(); })) return false;
    thread_.join();
    return true;
  }
  int rc() const { return rc_; }
  NodeAgent& agent() { return *agent_; }

 private:
  bool done() {
    // Run has returned when the agent is neither connected nor retrying: the
    // runner notes it through rc_ (set last by the thread).
    return rc_ != -1;
  }
  std::shared_ptr<NodeAgent> agent_;
  std::atomic<int> rc_{-1};
  std::thread thread_;
};

// A request to cancel one run (or tunnel, by its run id).
inline orvex::CancelRequest MakeCancel(const std::string& runId) {
  orvex::CancelRequest c;
  c.set_run_id(runId);
  c.set_action(orvex::CANCEL_ACTION_CANCEL_RUN);
  return c;
}

inline orvex::RunRequest MakeRun(const std::string& id, const std::string& adapter, const std::string& target,
                                 const std::string& prompt, int timeoutSec = 30) {
  orvex::RunRequest r;
  r.set_run_id(id);
  r.set_adapter(adapter);
  r.set_target(target);
  r.set_session_id("sess-1");
  r.set_background(true);
  r.set_timeout_sec(timeoutSec);
  (*r.mutable_input()->mutable_fields())["prompt"].set_string_value(prompt);
  return r;
}

inline orvex::AdapterConfig MockConfig(int wordDelayMs = 0, int capacity = 0, int maxQueue = -1,
                                       int queueTimeoutMs = -1) {
  orvex::AdapterConfig a;
  a.set_type("mock");
  a.set_enabled(true);
  a.mutable_mock();
  auto& f = *a.mutable_settings()->mutable_fields();
  if (wordDelayMs > 0) f["word_delay_ms"].set_number_value(wordDelayMs);
  if (capacity > 0) f["capacity"].set_number_value(capacity);
  if (maxQueue >= 0) f["max_queue"].set_number_value(maxQueue);
  if (queueTimeoutMs >= 0) f["queue_timeout_ms"].set_number_value(queueTimeoutMs);
  return a;
}

}  // namespace orvex::agent::testing
