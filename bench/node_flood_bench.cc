// The edge's node listener under a flood of unauthenticated sockets: 2,000
// loopback sockets (half silent, half sending a wrong token), each dialing
// again as soon as the edge closes it, while a real node registers. Reports
// the process's most threads and RSS during the flood (edge and flood share
// the process; the flood is one thread) and the time the node took to
// register, dialing again whenever it was refused or dropped.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "orvex/edge/edge.h"
#include "orvex/link/tcp_client.h"
#include "orvex/runtime.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace orvex;

// Starts one edge in this process on a port the system picks, then has one thread press on it with
// sockets while the main thread registers a node and times that. A second thread samples thread
// count and resident memory until the shared stop flag is set. The wrong-token frame is captured
// once through a socketpair, so the flood can send raw bytes without a link client per socket. The
// clock starts only after the flood has made its first round of dials, and both threads are joined
// before the peaks are reported.
const char* kConfig = R"(
edge: {id: bench-edge}
node_listener: {port: 0, heartbeat_interval_sec: 0, plaintext: true}
http: {port: 0}
nodes:
  - {id: n1, token: token-one}
)";

// Linux keeps one directory per thread under /proc/self/task, so the flood and sampler threads are
// counted too.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// The second field of statm is the resident set in pages: with 4096-byte pages, 25600 of them give
// 100 MiB. If the file can't be read, the result is 0.
double rssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The bytes of a RegisterRequest frame as the link writes it.
std::string registerFrame(const std::string& token) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "";
  auto c = link::NewTcpClient(sv[0], 0, 0, link::MakeParserMap<orvex::RegisterResponse>());
  orvex::RegisterRequest req;
  req.set_token(token);
  (void)c->Send(req);
  std::string out(4, '\0');
  if (::read(sv[1], out.data(), 4) != 4) return "";
  const auto* u = reinterpret_cast<const unsigned char*>(out.data());
  // The frame opens with the body length in big-endian order, not counting these four bytes: 00 00
  // 01 02 means 258 more bytes to read.
  size_t len = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | size_t{u[3]};
  out.resize(4 + len);
  size_t got = 0;
  // A stream read may return less than was asked for, so this goes on until the whole body is in,
  // placed after the prefix.
  while (got < len) {
    ssize_t r = ::read(sv[1], out.data() + 4 + got, len - got);
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  (void)c->Close();
  ::close(sv[1]);
  return out;
}

// Returns a connected socket that the caller must close, or -1 if the connect fails. An empty
// first message sends nothing, which makes the silent kind of socket.
int dial(uint16_t port, const std::string& first) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  // Without MSG_NOSIGNAL, sending on a connection the edge has already closed could raise SIGPIPE
  // and end the whole process.
  if (!first.empty()) (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  return fd;
}

// True once a node with token registered.
bool registerOnce(uint16_t port, const std::string& token, std::chrono::milliseconds wait,
                  std::shared_ptr<link::TcpClient>* out) {
  auto c = link::DialTcp("127.0.0.1", port, {.parserMap = link::MakeParserMap<orvex::RegisterResponse>()});
  if (!c.ok()) return false;
  // The listeners may still fire after a timed-out call has returned, so they share ownership of
  // the promise and the flag instead of referring to locals.
  auto answer = std::make_shared<std::promise<bool>>();
  // An answer may be followed by a disconnect, and a second set_value would throw; the exchange
  // lets only the first of them through.
  auto once = std::make_shared<std::atomic<bool>>(false);
  link::AddListenerTyped<orvex::RegisterResponse>(**c, [answer, once](const auto& r) {
    if (!once->exchange(true)) answer->set_value(r->accepted());
  });
  (*c)->AddDisconnectListener([answer, once](const auto&) {
    if (!once->exchange(true)) answer->set_value(false);
  });
  orvex::RegisterRequest req;
  req.set_token(token);
  (void)(*c)->Send(req);
  auto f = answer->get_future();
  // The wait is tested first because get() alone would block past the limit. A timeout, a refusal
  // and a drop all come out as false.
  const bool ok = f.wait_for(wait) == std::future_status::ready && f.get();
  if (ok) {
    *out = *c;
  } else {
    (void)(*c)->Close();
  }
  return ok;
}

void BM_RegisterDuringFlood(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Edge and flood share the process, so a connection open at both ends takes two descriptors:
  // 2,000 sockets need about 4,000.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  spdlog::set_level(spdlog::level::err);
  auto cfg = edge::ParseConfig(kConfig, "bench.yaml", edge::ProcessEnv());
  if (!cfg.ok()) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  edge::Edge::Options opts;
  opts.watchFile = false;
  auto e = edge::Edge::Start(std::move(*cfg), opts);
  if (!e.ok()) {
    state.SkipWithError(e.error().Message().c_str());
    return;
  }
  const uint16_t port = (*e)->NodePort();
  const std::string wrong = registerFrame("wrong-token");
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> mostThreads{threadCount()};
    std::atomic<double> mostRss{rssMiB()};
    std::atomic<int> opened{0};
    std::thread flood([&] {
      std::vector<pollfd> fds;
      std::vector<const std::string*> first;
      const std::string silent;
      for (int i = 0; i < sockets && !stop; i++) {
        first.push_back(i % 2 == 0 ? &silent : &wrong);
        fds.push_back({dial(port, *first.back()), POLLIN, 0});
        // Failed dials count as well, so the main thread's wait for the full number ends even if
        // some connects fail.
        opened++;
      }
      char buf[4096];
      while (!stop) {
        // The 10 ms limit lets the loop notice stop when no socket has anything to report.
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
          if (fds[i].fd < 0 || fds[i].revents == 0) continue;
          // Data from the edge is discarded and the socket kept. Zero or an error means the
          // connection is over, so the slot is dialed again with the same first message, which
          // keeps the half-and-half mix.
          if (::read(fds[i].fd, buf, sizeof(buf)) > 0) continue;
          ::close(fds[i].fd);
          fds[i].fd = stop ? -1 : dial(port, *first[i]);
        }
      }
      for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
      }
    });
    std::thread sampler([&] {
      while (!stop) {
        // Only this thread updates the peaks once it runs, so the separate load and store can't
        // lose a higher value.
        mostThreads = std::max(mostThreads.load(), threadCount());
        mostRss = std::max(mostRss.load(), rssMiB());
        std::this_thread::sleep_for(5ms);
      }
    });
    while (opened < sockets) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<link::TcpClient> node;
    int attempts = 0;
    while (!registerOnce(port, "token-one", 2s, &node) && std::chrono::steady_clock::now() - t0 < 60s) attempts++;
    // Taken before the extra half second below, so that pause is not part of the reported time.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The flood goes on a little after the node is in, for the figures.
    std::this_thread::sleep_for(500ms);
    stop = true;
    flood.join();
    sampler.join();
    if (node) (void)node->Close();
    state.SetIterationTime(ms / 1000);
    state.counters["register_ms"] = ms;
    // The loop counts a try only when it goes round again, so the last one is added here: two
    // refusals and then a success report 3.
    state.counters["register_attempts"] = attempts + 1;
    state.counters["max_threads"] = static_cast<double>(mostThreads.load());
    state.counters["max_rss_mib"] = mostRss.load();
  }
  (*e)->Stop();
}

BENCHMARK(BM_RegisterDuringFlood)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
