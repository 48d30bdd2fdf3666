// The edge's node listener under hostile traffic, in one process over real
// loopback sockets: floods of silent or refused links, oversized first
// frames, wrong tokens and two agents sharing one token.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "edge_fixture.h"
#include "orvex/link/tcp_client.h"

namespace orvex::edge {
namespace {

// Two nodes (token-one, token-two) and the node listener's limits.
std::string listenerConfig(const std::string& listener) {
  return fmt::format(R"(
edge: {{id: test-edge}}
node_listener: {{port: 0, registration_timeout_ms: 5000, max_links: 8, heartbeat_interval_sec: 0, plaintext: true{}}}
http: {{port: 0, max_connections: 32}}
model_catalog:
  - {{id: helper, providers: {{shell: helper-profile}}}}
nodes:
  - id: n1
    token: token-one
    providers:
      - {{id: shell, type: cli, models: [helper-profile], health: available, capacity: 1, command: cat}}
  - id: n2
    token: token-two
)",
                     listener.empty() ? "" : ", " + listener);
}

// The bytes a node writes for a RegisterRequest with token: one frame, as
// the link writes it (read off a socketpair).
std::string registerFrame(const std::string& token) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "";
  auto c = link::NewTcpClient(sv[0], 0, 0, link::MakeParserMap<orvex::RegisterResponse>());
  orvex::RegisterRequest req;
  req.set_token(token);
  EXPECT_TRUE(c->Send(req).ok());
  auto readAll = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(sv[1], out.data() + got, n - got);
      if (r <= 0) return std::string();
      got += static_cast<size_t>(r);
    }
    return out;
  };
  std::string header = readAll(4);
  const auto* u = reinterpret_cast<const unsigned char*>(header.data());
  const size_t len = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | size_t{u[3]};
  std::string frame = header + readAll(len);
  (void)c->Close();
  ::close(sv[1]);
  return frame;
}

// Raw loopback sockets from one thread: each connects, writes firstBytes
// (maybe nothing) and reads whatever comes until the edge closes it; with
// redial it then connects again at once, like a careless agent.
class Flood {
 public:
  Flood(uint16_t port, int sockets, std::string firstBytes, bool redial)
      : port_(port), n_(sockets), first_(std::move(firstBytes)), redial_(redial) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Closed() const { return closed_.load(); }
  int Connected() const { return connected_.load(); }

 private:
  int dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    if (!first_.empty()) (void)!::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
    connected_++;
    return fd;
  }
  void loop() {
    std::vector<pollfd> fds;
    for (int i = 0; i < n_ && !stop_; i++) fds.push_back({dial(), POLLIN, 0});
    char buf[4096];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        if (::read(p.fd, buf, sizeof(buf)) > 0) continue;
        ::close(p.fd);
        closed_++;
        p.fd = redial_ && !stop_ ? dial() : -1;
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  const uint16_t port_;
  const int n_;
  const std::string first_;
  const bool redial_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> closed_{0};
  std::atomic<int> connected_{0};
  std::thread thread_;
};

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// The formatted log lines of the whole program, the latest 4,096. One sink,
// added to the default logger before the first test starts anything and
// never removed or destroyed: link threads that outlive a test (a link
// reaped after its last owner let go) may still log through it, and the
// logger's sink list is not safe to change while another thread logs.
class CapturedLog final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static CapturedLog& Get() {
    static CapturedLog* log = [] {
      auto sink = std::shared_ptr<CapturedLog>(new CapturedLog(), [](CapturedLog*) {});  // never deleted
      spdlog::default_logger()->sinks().push_back(sink);
      return sink.get();
    }();
    return *log;
  }
  void Clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }
  std::vector<std::string> Lines(const std::string& containing) {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
    if (lines_.size() > 4096) lines_.pop_front();
  }
  void flush_() override {}

 private:
  CapturedLog() = default;
  std::deque<std::string> lines_;  // guarded by mutex_
};

class NodeListenerTest : public EdgeTest {
 protected:
  void SetUp() override { CapturedLog::Get().Clear(); }

  // The value of one series in /metrics ("name{label=\"v\"}"), 0 when absent.
  int64_t metric(const std::string& series) {
    auto res = http_->Get("/metrics");
    if (!res || res->status != 200) return -1;
    std::istringstream in(res->body);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(series + " ", 0) == 0) return std::stoll(line.substr(series.size() + 1));
    }
    return 0;
  }
  static std::string refused(const std::string& reason) {
    return fmt::format("orvex_node_registrations_refused_total{{reason=\"{}\"}}", reason);
  }
  std::vector<std::string> logLines(const std::string& containing) { return CapturedLog::Get().Lines(containing); }
  // Dials with token until registered or until d has passed; true when it
  // registered. A refused or dropped attempt dials again, as an agent does.
  bool registerWithin(const std::string& token, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto n = std::make_unique<SimNode>();
      if (!n->Dial(edge_->NodePort(), true, token)) continue;
      while (std::chrono::steady_clock::now() < until) {
        if (auto r = n->WaitRegistered(0ms)) {
          if (!r->accepted()) break;
          nodes_.push_back(std::move(n));
          return true;
        }
        if (n->WaitClosed(5ms)) break;
      }
    }
    return false;
  }
};

// ---- Links waiting to register ----

TEST_F(NodeListenerTest, SilentFloodDoesNotKeepANodeOut) {
  start(listenerConfig("max_pending_per_source: 16, max_pending_links: 32"));
  // Silent sockets that dial again as soon as they are closed.
  Flood flood(edge_->NodePort(), 64, "", /*redial=*/true);
  ASSERT_TRUE(WaitUntil([&] { return flood.Closed() >= 200; })) << "closed " << flood.Closed();
  EXPECT_TRUE(registerWithin("token-one", 2s));
  EXPECT_TRUE(WaitUntil([&] { return edge_->Service()->ResolveNode("n1").ok(); }));
  EXPECT_GT(metric(refused("too_many_pending_source")), 0);
  EXPECT_LE(metric("orvex_node_pending_links"), 16);
  flood.Stop();
}

TEST_F(NodeListenerTest, FloodKeepsTheEdgeThreadsBounded) {
  constexpr int kMaxPending = 32;
  start(listenerConfig(fmt::format("max_pending_per_source: {}, max_pending_links: {}, wrong_token_delay_ms: 20, "
                                   "wrong_token_max_delay_ms: 100",
                                   kMaxPending, kMaxPending)));
  const size_t before = threadCount();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{before};
  std::thread sampler([&] {
    while (sampling) {
      const size_t n = threadCount();
      if (n > most) most = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    // Wrong tokens and silent sockets, none of which reads or closes.
    Flood wrong(edge_->NodePort(), 200, registerFrame("wrong-token"), /*redial=*/false);
    Flood silent(edge_->NodePort(), 200, "", /*redial=*/false);
    EXPECT_TRUE(WaitUntil([&] { return wrong.Connected() + silent.Connected() == 400; }));
    // Every link beyond the cap was closed by the edge.
    EXPECT_TRUE(WaitUntil([&] { return wrong.Closed() + silent.Closed() >= 400 - kMaxPending; }))
        << wrong.Closed() << " + " << silent.Closed();
    sampling = false;
    sampler.join();
  }
  // Each waiting link runs a reader and a receive thread (and a writer while
  // it answers): the cap bounds them, whatever the flood.
  EXPECT_LT(most.load(), before + 3 * kMaxPending + 32) << "before the flood " << before;
  EXPECT_LE(metric("orvex_node_pending_links"), kMaxPending);
  // The listener still serves.
  EXPECT_TRUE(registerWithin("token-one", 5s));
}

TEST_F(NodeListenerTest, OversizedFirstFrameClosesThatLinkOnly) {
  start(listenerConfig("max_register_frame_bytes: 4096"));
  SimNode& big = connect(std::string(100 * 1024, 't'));
  SimNode& n = registered("token-one", "n1");
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_FALSE(big.WaitRegistered(0ms).has_value());
  EXPECT_TRUE(WaitUntil([&] { return metric(refused("frame_too_large")) == 1; }));
  // Registered, the link takes large frames again: a 200 KiB event, then a
  // run over the same link.
  orvex::RunEvent ev;
  ev.set_run_id("no-such-run");
  ev.set_type("delta");
  ev.set_delta(std::string(200 * 1024, 'x'));
  ASSERT_TRUE(n.Client().Send(ev).ok());
  auto res = chat("helper");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(n.Client().IsAlive());
}

// ---- Wrong tokens ----

TEST_F(NodeListenerTest, WrongTokensAreHeldBackAndSummedUp) {
  start(listenerConfig("max_pending_per_source: 64, max_pending_links: 64, wrong_token_delay_ms: 60000, "
                       "log_interval_sec: 1"));
  constexpr int kWrong = 20;
  std::vector<SimNode*> wrong;
  for (int i = 0; i < kWrong; i++) wrong.push_back(&connect("wrong-token"));
  ASSERT_TRUE(WaitUntil([&] { return metric(refused("unknown_token")) == kWrong; }));
  // A node with the right token registers meanwhile; the wrong ones have
  // had no answer and keep their links (held, counted as waiting).
  registered("token-one", "n1");
  for (SimNode* w : wrong) {
    EXPECT_FALSE(w->WaitRegistered(0ms).has_value());
    EXPECT_TRUE(w->Client().IsAlive());
  }
  EXPECT_EQ(metric("orvex_node_pending_links"), kWrong);
  EXPECT_EQ(metric("orvex_node_penalized_sources"), 1);
  // One summary line per source and interval, not one per attempt.
  const std::regex summary("refused ([0-9]+) node registrations with a wrong token from 127\\.0\\.0\\.1 in the last 1s");
  int summed = 0;
  size_t lines = 0;
  ASSERT_TRUE(WaitUntil([&] {
    summed = 0;
    auto found = logLines("wrong token");
    lines = found.size();
    for (const auto& l : found) {
      std::smatch m;
      if (std::regex_search(l, m, summary)) summed += std::stoi(m[1]);
    }
    return summed == kWrong;
  })) << "summed " << summed;
  EXPECT_LE(lines, 3u);
}

TEST_F(NodeListenerTest, WrongTokenIsRefusedAfterItsDelay) {
  start(listenerConfig("wrong_token_delay_ms: 10, wrong_token_max_delay_ms: 20"));
  for (int i = 0; i < 3; i++) {
    SimNode& w = connect("wrong-token");
    auto r = w.WaitRegistered();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->accepted());
    EXPECT_EQ(r->reason(), "unknown token");
    EXPECT_TRUE(w.WaitClosed());
  }
  EXPECT_EQ(metric(refused("unknown_token")), 3);
  EXPECT_TRUE(WaitUntil([&] { return metric("orvex_node_pending_links") == 0; }));
}

// ---- Two agents with one token ----

TEST_F(NodeListenerTest, TwinAgentsStopFlappingAndAreReported) {
  start(listenerConfig("max_link_replacements: 3, link_flap_cooldown_sec: 60"));
  std::atomic<bool> stop{false};
  auto twin = [&] {
    while (!stop) {
      SimNode n;
      if (!n.Dial(edge_->NodePort(), true, "token-one")) continue;
      // Until its link ends (replaced, refused, or the test's end).
      while (!stop && !n.WaitClosed(20ms)) {
      }
      // An agent's back-off before it dials again.
      std::this_thread::sleep_for(20ms);
    }
  };
  std::thread a(twin), b(twin);
  const std::string flaps = "orvex_node_link_flaps_total{node=\"n1\"}";
  EXPECT_TRUE(WaitUntil([&] { return metric(flaps) == 1; }));
  const int64_t accepted = metric("orvex_node_registrations_total{result=\"accepted\"}");
  const int64_t cooling = metric(refused("cooling_down"));
  // Several more attempts are refused while the registered link stays.
  EXPECT_TRUE(WaitUntil([&] { return metric(refused("cooling_down")) >= cooling + 5; }));
  EXPECT_EQ(metric("orvex_node_registrations_total{result=\"accepted\"}"), accepted);
  EXPECT_EQ(metric(flaps), 1);
  EXPECT_TRUE(edge_->Service()->ResolveNode("n1").ok());
  stop = true;
  a.join();
  b.join();
  auto errors = logLines("two agents seem to share its token");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[error]"), std::string::npos) << errors[0];
  // Both peer addresses are named.
  const std::regex twoPeers("links from 127\\.0\\.0\\.1:[0-9]+ and 127\\.0\\.0\\.1:[0-9]+");
  EXPECT_TRUE(std::regex_search(errors[0], twoPeers)) << errors[0];
}

}  // namespace
}  // namespace orvex::edge
