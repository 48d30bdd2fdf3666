// link_demo: an edge and a node joined by the packet link over a socketpair.
//
// The edge sends a run to the node, the node streams the run's events back,
// the edge asks the node for its usage status (a request/response exchange),
// then both sides measure one-way message and round-trip rates, and the edge
// closes the link; each side reports how its end of the link ended.
//
// Usage: link_demo [messages] [round_trips]   (defaults 50000 and 5000)

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/link/tcp_client.h"
#include "orvex/runtime.pb.h"

namespace {

using namespace orvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of the link live in this one process, each a client on one socket of a pair. After the
// listeners are set up, main drives everything from the edge, one phase after another: a run, a
// request, a one-way rate, a round-trip rate and the close. Listeners report back to main through
// counters it can wait on, and the run's text gathers in a string under a mutex. Both clients take
// the same parser map, covering the four message types the program sends.
link::ParserMap Parsers() {
  return link::MakeParserMap<RunRequest, RunEvent, NodeCommandRequest, NodeCommandResponse>();
}

// A count that other threads bump and one thread waits on.
class Counter {
 public:
  void Add() {
    // The count changes under the same mutex the waiter checks it with; otherwise a waiter could
    // test the old value, miss the notification and sleep on.
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int64_t n, std::chrono::seconds bound) {
    std::unique_lock lk(mu_);
    // Testing for at least n means additions made before the call count too, and a count already
    // past n returns at once. False means the bound ran out first.
    return cv_.wait_for(lk, bound, [&] { return n_ >= n; });
  }
  int64_t Get() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

int64_t ArgOr(int argc, char** argv, int i, int64_t fallback) {
  if (argc <= i) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(argv[i], &end, 10);
  // strtoll leaves end at the first character it could not use, so "12x" stops at the x and "abc"
  // does not move at all; both are refused, as are 0 and negative numbers. The percentile code in
  // main relies on this, since it needs at least one sample.
  if (end == argv[i] || *end != '\0' || v <= 0) {
    std::fprintf(stderr, "usage: %s [messages] [round_trips]\n", argv[0]);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t messages = ArgOr(argc, argv, 1, 50000);
  const int64_t roundTrips = ArgOr(argc, argv, 2, 5000);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    return 1;
  }
  // Heartbeat every 15 s, answered within 5 s (it does not fire in this run).
  auto edge = link::NewTcpClient(fds[0], 15, 5, Parsers());
  auto node = link::NewTcpClient(fds[1], 15, 5, Parsers());
  std::printf("link: edge and node joined over a socketpair\n");

  // --- The node: runs what it is sent, answers usage-status requests.
  link::AddListenerTyped<RunRequest>(*node, [&node](const std::shared_ptr<const RunRequest>& run) {
    std::printf("node: received RunRequest %s (adapter %s, target %s)\n", run->run_id().c_str(),
                run->adapter().c_str(), run->target().c_str());
    const char* words[] = {"Hello", ", ", "world"};
    for (const char* w : words) {
      RunEvent ev;
      ev.set_run_id(run->run_id());
      ev.set_type("delta");
      ev.set_delta(w);
      (void)node->Send(ev);
    }
    // This goes last because the edge takes "complete" as the sign that the output is whole.
    RunEvent done;
    done.set_run_id(run->run_id());
    done.set_type("complete");
    done.mutable_usage()->set_output_tokens(3);
    (void)node->Send(done);
  });
  link::AddRequestListenerTyped<NodeCommandRequest, NodeCommandResponse>(
      *node, [](const NodeCommandRequest& req) -> base::Result<NodeCommandResponse> {
        NodeCommandResponse res;
        res.set_request_id(req.request_id());
        res.set_type(req.type());
        res.mutable_usage_status()->set_daily_limit("1000 runs");
        res.mutable_usage_status()->set_daily_reset_time("00:00 UTC");
        return res;
      });
  Counter nodeReceived;
  // The edge sends events to the node only in the rate phase, so this counter stands for the
  // messages delivered there.
  link::AddListenerTyped<RunEvent>(*node, [&](const std::shared_ptr<const RunEvent>&) { nodeReceived.Add(); });

  // --- The edge: sends a run and prints its events.
  Counter runDone;
  std::mutex outMu;
  std::string output;
  link::AddListenerTyped<RunEvent>(*edge, [&](const std::shared_ptr<const RunEvent>& ev) {
    std::lock_guard lk(outMu);
    std::printf("edge: RunEvent %-8s %s\n", ev->type().c_str(), ev->type() == "delta" ? ev->delta().c_str() : "");
    if (ev->type() == "delta") output += ev->delta();
    // The text is appended before the counter is bumped, and all of it under outMu. When main
    // wakes and takes outMu in turn, it sees every delta handled up to then.
    if (ev->type() == "complete") runDone.Add();
  });
  RunRequest run;
  run.set_run_id("manual-1");
  run.set_adapter("cli");
  run.set_target("assistant");
  (*run.mutable_input()->mutable_fields())["prompt"].set_string_value("Say hello");
  run.set_timeout_sec(30);
  if (auto st = edge->Send(run); !st.ok()) {
    std::fprintf(stderr, "edge: send failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (!runDone.WaitFor(1, 10s)) {
    std::fprintf(stderr, "edge: the run did not complete\n");
    return 1;
  }
  {
    std::lock_guard lk(outMu);
    std::printf("edge: run complete, output \"%s\"\n", output.c_str());
  }

  NodeCommandRequest status;
  status.set_request_id("status-1");
  status.set_type(NODE_COMMAND_TYPE_USAGE_STATUS);
  auto res = link::SendRequestTyped<NodeCommandRequest, NodeCommandResponse>(*edge, status, 5s);
  if (!res.ok()) {
    std::fprintf(stderr, "edge: usage status failed: %s\n", res.error().Message().c_str());
    return 1;
  }
  std::printf("edge: usage status of the node: daily limit %s, resets %s (request %s)\n",
              (*res)->usage_status().daily_limit().c_str(), (*res)->usage_status().daily_reset_time().c_str(),
              (*res)->request_id().c_str());

  // --- Rates: one-way messages, then request/response round trips.
  RunEvent delta;
  delta.set_run_id("rate");
  delta.set_type("delta");
  delta.set_delta(std::string(64, 'x'));
  // The wait below aims at this value plus messages, so anything counted earlier does not shorten
  // it.
  const int64_t baseline = nodeReceived.Get();
  auto t0 = Clock::now();
  for (int64_t i = 0; i < messages; ++i) {
    if (auto st = edge->Send(delta); !st.ok()) {
      std::fprintf(stderr, "edge: send failed: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  // Stops when the last Send has returned. The delivery time below runs on from the same t0 until
  // the listener has counted the last message, so the delivered rate can't come out above the sent
  // rate.
  const double sendSec = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!nodeReceived.WaitFor(baseline + messages, 60s)) {
    std::fprintf(stderr, "node: not every message arrived\n");
    return 1;
  }
  const double deliverSec = std::chrono::duration<double>(Clock::now() - t0).count();
  // This envelope is never sent; it is built only to print its encoded size. The nonce is filled
  // in so that its field adds to that size.
  quarn::PacketBase envelope;
  envelope.set_typename_(RunEvent::descriptor()->full_name());
  envelope.set_nonce(100000);
  envelope.set_data(delta.SerializeAsString());
  std::printf("rate: %lld one-way messages (%zu-byte envelopes): sent at %.0f msg/s, delivered to the listener at %.0f msg/s\n",
              static_cast<long long>(messages), envelope.ByteSizeLong(), messages / sendSec, messages / deliverSec);

  std::vector<double> us;
  // Reserving up front keeps reallocations out of the total time of the loop.
  us.reserve(static_cast<size_t>(roundTrips));
  t0 = Clock::now();
  for (int64_t i = 0; i < roundTrips; ++i) {
    // The next request starts only once the previous one is answered, so one is in flight at a
    // time and the rate follows from the latency: 50 us per exchange gives about 20,000 per
    // second.
    const auto r0 = Clock::now();
    auto r = link::SendRequestTyped<NodeCommandRequest, NodeCommandResponse>(*edge, status, 5s);
    if (!r.ok()) {
      std::fprintf(stderr, "edge: request failed: %s\n", r.error().Message().c_str());
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
  }
  const double rtSec = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(us.begin(), us.end());
  // With 5000 sorted samples, p50 is read at index 2500 and p99 at index 4950. With a single
  // sample, both indexes are 0.
  std::printf("rate: %lld request/response round trips: %.0f per second, p50 %.1f us, p99 %.1f us\n",
              static_cast<long long>(roundTrips), roundTrips / rtSec, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)]);

  // --- Close: the edge closes; the node sees its peer go away.
  Counter nodeEnded;
  // Added before the edge closes, so that the wait below has the node's disconnect to catch.
  node->AddDisconnectListener([&](const std::shared_ptr<link::TcpClient>&) { nodeEnded.Add(); });
  if (auto st = edge->Close(); !st.ok()) {
    std::fprintf(stderr, "edge: close failed: %s\n", st.error().Message().c_str());
  }
  // The result is not checked: if the node has not reported its end within 10 s, the lines below
  // are printed all the same.
  nodeEnded.WaitFor(1, 10s);
  auto ei = edge->DisconnectInfo();
  auto ni = node->DisconnectInfo();
  // The colon and the error text appear only when Error is set; otherwise the line ends after the
  // quoted reason.
  std::printf("close: edge ended with \"%s\"%s%s\n", ei.Reason.c_str(), ei.Error.empty() ? "" : ": ",
              ei.Error.c_str());
  std::printf("close: node ended with \"%s\"%s%s\n", ni.Reason.c_str(), ni.Error.empty() ? "" : ": ",
              ni.Error.c_str());
  // Close ends the link but not the client object, which edge still holds, so the call can be made
  // and its result printed.
  auto late = edge->Send(delta);
  std::printf("close: a send after the close returns \"%s\"\n", late.ok() ? "ok" : late.error().Message().c_str());
  return 0;
}
