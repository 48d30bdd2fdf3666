// The packet link over loopback TCP, against the raw cost of the same framed
// bytes on the same kind of socket without the link, and the memory of idle
// links.
//
//   BM_RawTcpRoundTrip / BM_LinkTcpRoundTrip: one request/response exchange
//     per iteration; p50_us and p99_us over the individual round trips.
//   BM_RawTcpStream/N / BM_LinkTcpSend/N: one-way frames; N = 100 is a
//     100-byte envelope, larger N a ProviderTunnelFrame with an N-byte body;
//     bytes_per_second counts whole frames (header + envelope).
//   BM_LinkTcpSendGateway/N: the same with the receiver decoding envelopes on
//     its inbound gateway.
//   BM_LinkIdleMemory: resident memory of 1,000 connected idle link pairs (each
//     pair is both endpoints of one connection) divided by 1,000.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvex/link/tcp_client.h"
#include "orvex/runtime.pb.h"
#include "link_bench_util.h"

namespace orvex::link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace orvex::link::bench;

// Also lists ProviderTunnelFrame, which the stream benchmarks send for sizes above 100.
ParserMap Parsers() {
  return MakeParserMap<orvex::RunEvent, orvex::ProviderTunnelFrame, orvex::NodeCommandRequest,
                       orvex::NodeCommandResponse>();
}

// The message of a stream benchmark: a 100-byte envelope for N = 100, else a
// tunnel frame with an N-byte body.
std::unique_ptr<google::protobuf::Message> MessageOfSize(int64_t n) {
  // Here n is the size of the body alone, so the envelope is somewhat larger: 65,536 body bytes
  // plus the ids, the kind and the envelope's own fields.
  if (n > 100) {
    auto f = std::make_unique<orvex::ProviderTunnelFrame>();
    f->set_tunnel_id("tunnel-1");
    f->set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY);
    f->set_body(std::string(static_cast<size_t>(n), 'b'));
    return f;
  }
  auto ev = std::make_unique<orvex::RunEvent>();
  ev->set_run_id("run-1");
  ev->set_type("delta");
  // Pads delta until the envelope reaches n bytes. The fixed fields already take part of the 100,
  // so the break comes before the loop bound does.
  for (size_t pad = 0; pad < 100; ++pad) {
    ev->set_delta(std::string(pad, 'd'));
    quarn::PacketBase pb;
    pb.set_typename_("orvex.RunEvent");
    pb.set_nonce(1000000);
    pb.set_data(ev->SerializeAsString());
    if (pb.ByteSizeLong() >= static_cast<size_t>(n)) break;
  }
  return ev;
}

// A connected loopback TCP pair with TCP_NODELAY on both ends.
std::pair<int, int> TcpPair() {
  // The caller owns both returned descriptors, connecting end first; the listening socket serves
  // this one connection and is closed here.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(l, 1);
  // The port was left at 0 for the bind, so the kernel picked a free one; getsockname writes it
  // into addr, which the connect then uses.
  socklen_t len = sizeof(addr);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // One thread can do both ends: the kernel completes the handshake into the listen backlog, so
  // the connect returns before anyone accepts.
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  // Without TCP_NODELAY, small frames could be held back until earlier data is acknowledged, and
  // the round trips would measure that delay.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {c, s};
}

// ---------------------------------------------------------------------------
// Raw sockets.

void BM_RawTcpRoundTrip(benchmark::State& state) {
  auto [c, s] = TcpPair();
  const std::string request = FramedEnvelope(Request());
  orvex::NodeCommandResponse res;
  res.set_request_id("req-0001");
  // The response nonce matches the nonce FramedEnvelope writes into the request. Both frames are
  // prebuilt, so the loop contains no protobuf work.
  const std::string response = FramedEnvelope(res, 1000000);
  // s is a structured binding, so it is captured through an explicit copy, which also compiles
  // where such names cannot be captured directly.
  std::thread echo([&, s = s] {
    std::string payload;
    while (ReadFrame(s, payload)) {
      if (!WriteAll(s, response.data(), response.size())) break;
    }
  });
  std::vector<double> us;
  std::string payload;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    WriteAll(c, request.data(), request.size());
    ReadFrame(c, payload);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(c, SHUT_RDWR);
  // The shutdown of c ends the stream for s, so ReadFrame returns false and the thread exits; only
  // then may the descriptors be closed.
  echo.join();
  ::close(c);
  ::close(s);
  Percentiles(state, us);
}
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime();

void BM_RawTcpStream(benchmark::State& state) {
  auto [c, s] = TcpPair();
  const std::string frame = FramedEnvelope(*MessageOfSize(state.range(0)));
  std::thread reader([s = s] {
    std::string payload;
    while (ReadFrame(s, payload)) {
    }
  });
  const double cpu0 = ProcessCpuMicros();
  for (auto _ : state) WriteAll(c, frame.data(), frame.size());
  ::shutdown(c, SHUT_WR);
  // With only the write side shut, the reader still receives the frames in flight. The CPU time
  // read after the join therefore covers both ends.
  reader.join();
  state.counters["cpu_us_per_msg"] = (ProcessCpuMicros() - cpu0) / static_cast<double>(state.iterations());
  ::close(c);
  ::close(s);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
// 100 selects the small event; 65,536 and 1,048,576 are body sizes of tunnel frames.
BENCHMARK(BM_RawTcpStream)->Arg(100)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// ---------------------------------------------------------------------------
// The link.

struct TcpLink {
  // a is the sending end and b the receiving one, which has the listeners.
  std::shared_ptr<TcpClient> a, b;
  std::atomic<int64_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
  explicit TcpLink(bool gateway = false) {
    auto [c, s] = TcpPair();
    a = NewTcpClient(c, 0, 0, Parsers());
    b = NewTcpClient(s, 0, 0, Parsers());
    // Switched on before the listeners are added and before a sends anything, so the whole run
    // goes through the gateway.
    if (gateway) b->EnableInboundGateway(0, 0);
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          orvex::NodeCommandResponse res;
          res.set_request_id(r.request_id());
          return res;
        });
    auto count = [this](const MessagePtr&) {
      // Waking Drain for each message would add cost to the path being measured, so only every
      // 64th message notifies: fetch_add returns the old count, so the 64th sees 63, the 128th
      // sees 127.
      if (received.fetch_add(1) % 64 == 63) cv.notify_all();
    };
    b->AddListener("orvex.RunEvent", count);
    b->AddListener("orvex.ProviderTunnelFrame", count);
  }
  // Not timed: the receiver catches up before the link goes away.
  void Drain(int64_t sent) {
    std::unique_lock lk(mu);
    // The slack of 64 matches the notify step, as the last few messages may not notify. With 1,000
    // sent, the last notification comes at 960, which satisfies the bound of 936. After 30 seconds
    // the wait gives up, so lost messages cannot hang the benchmark.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return received.load() >= sent - 64; });
  }
  ~TcpLink() {
    (void)a->Close();
    (void)b->Close();
  }
};

void BM_LinkTcpRoundTrip(benchmark::State& state) {
  TcpLink link;
  const auto req = Request();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*link.a, req,
                                                                                        std::chrono::seconds(5));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!res.ok()) state.SkipWithError(res.error().Message().c_str());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_LinkTcpRoundTrip)->UseRealTime();

// Owned by thread 0 of the current run; the other threads use it only inside the timed loop.
TcpLink* gLink = nullptr;

void linkSend(benchmark::State& state, bool gateway) {
  static double cpu0 = 0;
  // The loop start is a barrier across the threads, so the link exists before any of them sends.
  if (state.thread_index() == 0) gLink = new TcpLink(gateway);
  const auto msg = MessageOfSize(state.range(0));
  // Worked out once from a frame built like the raw benchmark's, header included, so that
  // bytes_per_second is comparable between the two.
  const int64_t frameBytes = static_cast<int64_t>(FramedEnvelope(*msg).size());
  if (state.thread_index() == 0) cpu0 = ProcessCpuMicros();
  for (auto _ : state) {
    if (!gLink->a->Send(*msg).ok()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frameBytes);
  if (state.thread_index() == 0) {
    // Takes the total over all threads, as iterations() is per thread: 8 threads of 1,000 give
    // 8,000. Draining before the CPU time is read charges the receiver's work to the messages,
    // except for up to 64 still under way.
    gLink->Drain(static_cast<int64_t>(state.iterations()) * state.threads());
    state.counters["cpu_us_per_msg"] =
        (ProcessCpuMicros() - cpu0) / static_cast<double>(state.iterations() * state.threads());
    delete gLink;
    gLink = nullptr;
  }
}

void BM_LinkTcpSend(benchmark::State& state) { linkSend(state, false); }
BENCHMARK(BM_LinkTcpSend)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LinkTcpSend)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void BM_LinkTcpSendGateway(benchmark::State& state) { linkSend(state, true); }
BENCHMARK(BM_LinkTcpSendGateway)->Arg(1 << 20)->UseRealTime();

// ---------------------------------------------------------------------------
// Memory of idle links.

size_t ResidentBytes() {
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size. If the file cannot be read, the result is 0.
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_LinkIdleMemory(benchmark::State& state) {
  const int kPairs = static_cast<int>(state.range(0));
  // Two descriptors per pair plus the listener's; raise the soft limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // For 1,000 pairs this asks for 2,064 descriptors: 2,000 for the pairs, 40 for the 20 warm-up
  // pairs, one for the listener, and the rest for what the process already has open.
  if (rl.rlim_cur < static_cast<rlim_t>(2 * kPairs + 64)) {
    state.SkipWithError("RLIMIT_NOFILE too low");
    return;
  }
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    // Filled by the accept callback, hence the mutex; nodes is touched only by the benchmark
    // thread. Holding the pointers keeps the links alive while memory is measured.
    std::vector<std::shared_ptr<TcpClient>> edge;
    std::vector<std::shared_ptr<TcpClient>> nodes;
    edge.reserve(kPairs);
    nodes.reserve(kPairs);
    // Heartbeat on (30 s interval, so it never fires here): its timer counts.
    TcpLinkOptions opts{30, 10, Parsers()};
    auto listener = TcpListener::Listen("127.0.0.1", 0, opts, [&](std::shared_ptr<TcpClient> c) {
      std::lock_guard lk(mu);
      edge.push_back(std::move(c));
      cv.notify_all();
    });
    if (!listener.ok()) {
      state.SkipWithError(listener.error().Message().c_str());
      return;
    }
    auto dial = [&] {
      auto c = DialTcp("127.0.0.1", (*listener)->Port(), opts);
      if (c.ok()) nodes.push_back(std::move(*c));
    };
    // A dial can return before the listener's callback has delivered the accepted end, so the
    // count is taken on the edge side. The wait ends after 60 seconds even if some are missing.
    auto settle = [&](size_t n) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return edge.size() >= n; });
    };
    // Warm up the process-wide pieces (timer thread, allocator arenas, ...).
    for (int i = 0; i < 20; ++i) dial();
    settle(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The 20 warm-up pairs stay open, so they are part of both readings and cancel out.
    const size_t before = ResidentBytes();
    for (int i = 0; i < kPairs; ++i) dial();
    // edge still holds the warm-up links, so the target is 1,020 for 1,000 pairs.
    settle(static_cast<size_t>(kPairs) + 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t after = ResidentBytes();
    // Counts the dials that succeeded, without the warm-up; a value below the requested number
    // means that some failed.
    state.counters["pairs"] = static_cast<double>(nodes.size() - 20);
    // Growth of 40,960,000 bytes over 1,000 pairs gives 40 KiB per pair and 20 KiB per endpoint.
    state.counters["KiB_per_pair"] = static_cast<double>(after - before) / 1024.0 / kPairs;
    state.counters["KiB_per_endpoint"] = static_cast<double>(after - before) / 1024.0 / (2.0 * kPairs);
    (*listener)->Close();
    for (auto& c : nodes) (void)c->Close();
    for (auto& c : edge) (void)c->Close();
  }
}
// One iteration already opens all the pairs, and the result is in the counters, so repeating it
// for timing accuracy would gain nothing.
BENCHMARK(BM_LinkIdleMemory)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex::link

BENCHMARK_MAIN();
