// The packet link over a socketpair and over an in-memory transport, against
// the raw cost of the same framed bytes on the same socketpair.
//
//   BM_*RoundTrip: one request/response exchange per iteration; p50_us and
//     p99_us are the percentiles of the individual round trips.
//   BM_*Send: one-way sends of ~100-byte messages (an envelope of 100 bytes);
//     items_per_second is the send rate (each Send returns once written).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "orvex/link/communicator.h"
#include "orvex/link/tcp_client.h"
#include "orvex/runtime.pb.h"
#include "link_bench_util.h"

namespace orvex::link {
namespace {

using Clock = std::chrono::steady_clock;
using namespace orvex::link::bench;

// Type list given to both ends of a link: the one-way sends carry RunEvent, the round trips a
// NodeCommandRequest out and a NodeCommandResponse back.
ParserMap Parsers() {
  return MakeParserMap<orvex::RunEvent, orvex::NodeCommandRequest, orvex::NodeCommandResponse>();
}

// A RunEvent whose envelope serializes to exactly `envelopeBytes`.
orvex::RunEvent EventOfEnvelopeSize(size_t envelopeBytes) {
  orvex::RunEvent ev;
  ev.set_run_id("run-1");
  ev.set_type("delta");
  // Lengthens delta by one character at a time and measures the whole envelope each time. Once
  // delta is non-empty, each further character adds one byte while the length prefixes stay one
  // byte wide (lengths below 128), so a target of 100 is hit and not jumped over. The other fields
  // take up bytes too, so the break comes before pad reaches envelopeBytes.
  for (size_t pad = 0; pad < envelopeBytes; ++pad) {
    ev.set_delta(std::string(pad, 'd'));
    quarn::PacketBase pb;
    pb.set_typename_("orvex.RunEvent");
    // The nonce is a varint, so its value affects the size. This is the value FramedEnvelope uses,
    // which keeps the measured size equal to that of the envelope the raw benchmark sends.
    pb.set_nonce(1000000);
    pb.set_data(ev.SerializeAsString());
    if (pb.ByteSizeLong() >= envelopeBytes) break;
  }
  return ev;
}

// ---------------------------------------------------------------------------
// Raw socketpair.

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const std::string request = FramedEnvelope(Request());
  orvex::NodeCommandResponse res;
  res.set_request_id("req-0001");
  // 1000000 is the nonce FramedEnvelope put in the request, so the reply refers to it as a real
  // answer would. Both frames are built once, before the loop, which keeps serialization out of
  // the raw figures.
  const std::string response = FramedEnvelope(res, 1000000);
  // The peer reads whole frames but never parses them, and answers each with the same prebuilt
  // bytes, so only socket calls and thread wakeups are measured.
  std::thread echo([&] {
    std::string payload;
    while (ReadFrame(fds[1], payload)) {
      if (!WriteAll(fds[1], response.data(), response.size())) break;
    }
  });
  std::vector<double> us;
  std::string payload;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    WriteAll(fds[0], request.data(), request.size());
    ReadFrame(fds[0], payload);
    // The elapsed time is computed before push_back runs, so a reallocation of the vector stays
    // out of the percentiles, though it still counts in the benchmark's own time.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown makes the echo thread's blocked ReadFrame return false. The join must come before
  // the closes, because that thread uses fds[1] until it ends.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  // Sorts us in place. With 1,000 samples p50 is the element at index 500 and p99 the one at index
  // 990.
  Percentiles(state, us);
}
// Wall time, because much of an exchange is spent waiting for another thread, which the calling
// thread's CPU time would not show.
BENCHMARK(BM_RawSocketpairRoundTrip)->UseRealTime();

void BM_RawSocketpairSend(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const std::string frame = FramedEnvelope(EventOfEnvelopeSize(100));
  // Keeps the socket buffer from filling up; without a reader WriteAll would soon block for good.
  std::thread reader([&] {
    std::string payload;
    while (ReadFrame(fds[1], payload)) {
    }
  });
  const double cpu0 = ProcessCpuMicros();
  for (auto _ : state) WriteAll(fds[0], frame.data(), frame.size());
  ::shutdown(fds[0], SHUT_WR);
  // Closing only the write side lets the reader take what is still buffered before it sees the end
  // of the stream. Joining before the CPU time is read makes the figure cover the receipt of every
  // frame.
  reader.join();
  state.counters["cpu_us_per_msg"] = (ProcessCpuMicros() - cpu0) / static_cast<double>(state.iterations());
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  // Bytes include the 4-byte length header, so a 100-byte envelope counts as 104.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_RawSocketpairSend)->UseRealTime();

// ---------------------------------------------------------------------------
// The link over a socketpair.

struct SocketpairLink {
  std::shared_ptr<TcpClient> a, b;
  std::atomic<int64_t> received{0};
  SocketpairLink() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    a = NewTcpClient(fds[0], 0, 0, Parsers());
    b = NewTcpClient(fds[1], 0, 0, Parsers());
    // Copies only the request id into the answer, so the round trip measures the link and not a
    // handler's work.
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          orvex::NodeCommandResponse res;
          res.set_request_id(r.request_id());
          return res;
        });
    b->AddListener("orvex.RunEvent", [this](const MessagePtr&) { received.fetch_add(1); });
  }
  ~SocketpairLink() {
    (void)a->Close();
    (void)b->Close();
  }
};

void BM_LinkSocketpairRoundTrip(benchmark::State& state) {
  SocketpairLink link;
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
BENCHMARK(BM_LinkSocketpairRoundTrip)->UseRealTime();

// Shared by the threads of one run: thread 0 creates and deletes the link, the others only send
// through it.
SocketpairLink* gSocketpairLink = nullptr;

void BM_LinkSocketpairSend(benchmark::State& state) {
  static double cpu0 = 0;
  // The other threads may not touch the pointer before their loop: the library holds all threads
  // at the loop's start until each has arrived, and only then is the link sure to exist.
  if (state.thread_index() == 0) gSocketpairLink = new SocketpairLink();
  const auto ev = EventOfEnvelopeSize(100);
  // Taken after the setup, so that building the link and thread 0's event is not charged to the
  // messages.
  if (state.thread_index() == 0) cpu0 = ProcessCpuMicros();
  for (auto _ : state) {
    if (!gSocketpairLink->a->Send(ev).ok()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Set by thread 0 alone, since counters are summed over the threads. iterations() is per
    // thread: 1,000 iterations on 8 threads divide the process CPU time by 8,000 messages.
    state.counters["cpu_us_per_msg"] =
        (ProcessCpuMicros() - cpu0) / static_cast<double>(state.iterations() * state.threads());
    // Not timed: let the receiver catch up before the link goes away.
    delete gSocketpairLink;
    gSocketpairLink = nullptr;
  }
}
BENCHMARK(BM_LinkSocketpairSend)->Threads(1)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------
// Two Communicators joined by an in-memory transport: each envelope is
// serialized and handed straight to the other side's frame entry.

class MemTransport : public Transport {
 public:
  base::Status WritePacket(const quarn::PacketBase& packet) override {
    // Shared, so that concurrent senders do not serialize on the transport. The lock is held
    // through the peer's frame entry, which runs on the sender's thread.
    std::shared_lock lk(mu_);
    if (peer_ == nullptr) return ErrNotConnected;
    return peer_->OnReceivedFrame(packet.SerializeAsString());
  }
  base::Status Close() override { return base::OkStatus(); }
  void SetPeer(Communicator* p) {
    // Waits for deliveries in progress, so once SetPeer(nullptr) returns, no frame from this
    // transport is still inside the old peer and later writes get ErrNotConnected.
    std::unique_lock lk(mu_);
    peer_ = p;
  }

 private:
  std::shared_mutex mu_;
  Communicator* peer_ = nullptr;
};

struct MemLink {
  // Declared before the Communicators, which hold pointers to them, and so destroyed after them.
  MemTransport ta, tb;
  Communicator a, b;
  std::atomic<int64_t> received{0};
  MemLink() {
    // Crosswise: what a writes to ta enters b, and b's answers come back to a through tb.
    ta.SetPeer(&b);
    tb.SetPeer(&a);
    a.Initialize(&ta, Parsers());
    b.Initialize(&tb, Parsers());
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          orvex::NodeCommandResponse res;
          res.set_request_id(r.request_id());
          return res;
        });
    b.AddListener("orvex.RunEvent", [this](const MessagePtr&) { received.fetch_add(1); });
  }
  ~MemLink() {
    // Both directions are cut before either side closes, so no frame can enter a Communicator that
    // is shutting down.
    ta.SetPeer(nullptr);
    tb.SetPeer(nullptr);
    a.Close();
    b.Close();
  }
};

// The same exchange as BM_LinkSocketpairRoundTrip without sockets or length headers; the
// difference between the two is the cost of the socket path.
void BM_LinkInMemoryRoundTrip(benchmark::State& state) {
  MemLink link;
  const auto req = Request();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(link.a, req,
                                                                                        std::chrono::seconds(5));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!res.ok()) state.SkipWithError(res.error().Message().c_str());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_LinkInMemoryRoundTrip)->UseRealTime();

MemLink* gMemLink = nullptr;

void BM_LinkInMemorySend(benchmark::State& state) {
  static double cpu0 = 0;
  // Same thread roles as in BM_LinkSocketpairSend: the start of the loop is the point from which
  // the other threads may use gMemLink.
  if (state.thread_index() == 0) gMemLink = new MemLink();
  const auto ev = EventOfEnvelopeSize(100);
  if (state.thread_index() == 0) cpu0 = ProcessCpuMicros();
  for (auto _ : state) {
    if (!gMemLink->a.Send(ev).ok()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["cpu_us_per_msg"] =
        (ProcessCpuMicros() - cpu0) / static_cast<double>(state.iterations() * state.threads());
    // Reached only after all threads have left the loop, where the library makes them wait for
    // each other, so nobody is still sending.
    delete gMemLink;
    gMemLink = nullptr;
  }
}
BENCHMARK(BM_LinkInMemorySend)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvex::link

BENCHMARK_MAIN();
