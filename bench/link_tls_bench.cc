// The packet link over TLS against the same link over plain TCP, side by
// side in one run on loopback (arg tls: 0 plain, 1 TLS 1.3 with a P-256
// certificate made at start).
//
//   BM_LinkRoundTrip/tls:N: one request/response exchange per iteration;
//     p50_us and p99_us over the individual round trips. The target is TLS
//     at most 1.3x plain.
//   BM_LinkRelay1MiB/tls:N: one-way 1 MiB tunnel frames (a relayed model
//     answer); bytes_per_second counts whole frames. The target is TLS at
//     least 70% of plain.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/link/tls_test_certs.h"
#include "link_bench_util.h"
#include "orvex/link/tcp_client.h"
#include "orvex/link/tls_stream.h"
#include "orvex/runtime.pb.h"

namespace orvex::link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace orvex::link::bench;

ParserMap Parsers() {
  return MakeParserMap<orvex::ProviderTunnelFrame, orvex::NodeCommandRequest, orvex::NodeCommandResponse>();
}

// A connected loopback TCP pair with TCP_NODELAY on both ends.
std::pair<int, int> TcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(l, 1);
  socklen_t len = sizeof(addr);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {c, s};
}

// The process's certificates and TLS contexts, made once.
struct Tls {
  orvex::testing::TestCerts certs;
  std::shared_ptr<const TlsContext> server, client;
  Tls() {
    certs.MakeCA("ca");
    certs.Issue("edge", "ca", "edge", {"localhost"}, {"127.0.0.1"});
    server = *TlsContext::NewServer({certs.Cert("edge"), certs.Key("edge")});
    client = *TlsContext::NewClient({.caFile = certs.Cert("ca")});
  }
  static Tls& Get() {
    static Tls tls;
    return tls;
  }
};

// Two link endpoints over one loopback connection, plain or TLS; b answers
// node commands and counts tunnel frames.
struct Pair {
  std::shared_ptr<TcpClient> a, b;
  std::atomic<int64_t> received{0};
  std::mutex mu;
  std::condition_variable cv;

  explicit Pair(bool tls) {
    auto [c, s] = TcpPair();
    std::unique_ptr<Stream> ca, sa;
    if (tls) {
      auto& t = Tls::Get();
      auto server = TlsStream::Accept(s, t.server, std::chrono::seconds(10));
      std::thread hs([&] { (void)(*server)->Handshake(); });
      auto client = TlsStream::Connect(c, t.client, "127.0.0.1", std::chrono::seconds(10));
      (void)(*client)->Handshake();
      hs.join();
      ca = std::move(*client);
      sa = std::move(*server);
    } else {
      ca = std::make_unique<FdStream>(c);
      sa = std::make_unique<FdStream>(s);
    }
    a = NewTcpClient(std::move(ca), 0, 0, Parsers());
    b = NewTcpClient(std::move(sa), 0, 0, Parsers());
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          orvex::NodeCommandResponse res;
          res.set_request_id(r.request_id());
          return res;
        });
    b->AddListener("orvex.ProviderTunnelFrame", [this](const MessagePtr&) {
      received.fetch_add(1);
      cv.notify_all();
    });
  }
  // Not timed: the receiver catches up before the pair goes away.
  void Drain(int64_t sent) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return received.load() >= sent; });
  }
  ~Pair() {
    (void)a->Close();
    (void)b->Close();
  }
};

void BM_LinkRoundTrip(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
  const auto req = Request();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*pair.a, req,
                                                                                        std::chrono::seconds(5));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!res.ok()) state.SkipWithError(res.error().Message().c_str());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_LinkRoundTrip)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime();

void BM_LinkRelay1MiB(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
  orvex::ProviderTunnelFrame f;
  f.set_tunnel_id("tunnel-1");
  f.set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY);
  f.set_body(std::string(1 << 20, 'b'));
  const int64_t frameBytes = static_cast<int64_t>(FramedEnvelope(f).size());
  int64_t sent = 0;
  for (auto _ : state) {
    if (auto st = pair.a->Send(f); !st.ok()) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    ++sent;
  }
  pair.Drain(sent);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * frameBytes);
}
BENCHMARK(BM_LinkRelay1MiB)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace orvex::link

BENCHMARK_MAIN();
