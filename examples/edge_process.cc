// An edge process in miniature: accept node links over TCP, wire each into
// the dispatch service, and run one job on a worker node that dials in.
//
//   edge_process
//
// Prints the run's events as the caller reads them from its handle.

#include <chrono>
#include <cstdio>
#include <thread>

#include "orvex/dispatch/dispatch.h"
#include "orvex/dispatch/edge_wiring.h"
#include "orvex/events/bus.h"
#include "orvex/link/tcp_client.h"
#include "orvex/node/registry.h"

using namespace orvex;
using namespace std::chrono_literals;

int main() {
  // The edge owns one registry, one bus and one service.
  auto registry = node::NewRegistry();
  auto bus = events::NewBus();
  auto service = dispatch::New(registry, bus);

  // Connection handling: every accepted link becomes a registered node whose
  // run events, tunnel frames and disconnect are fed into the service.
  int accepted = 0;
  auto listener = link::TcpListener::Listen(
      "127.0.0.1", 0, {.intervalSec = 30, .waitSec = 10, .parserMap = dispatch::EdgeParserMap()},
      [&](std::shared_ptr<link::TcpClient> client) {
        auto entry = std::make_shared<node::NodeEntry>("worker-" + std::to_string(accepted++), "", client);
        dispatch::WireNodeLink(client, service, bus, registry, entry);
        registry->Register(entry);
        service->HandleNodeRegistered(entry->NodeID);   // waiting requests may use it now
      });
  if (!listener.ok()) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }

  // A worker node dials in and answers every run with three events.
  auto worker = link::DialTcp("127.0.0.1", (*listener)->Port(),
                              {.parserMap = link::MakeParserMap<orvex::RunRequest>()});
  if (!worker.ok()) {
    std::fprintf(stderr, "dial: %s\n", worker.error().Message().c_str());
    return 1;
  }
  link::TcpClient* node = worker->get();
  link::AddListenerTyped<orvex::RunRequest>(*node, [node](const std::shared_ptr<const orvex::RunRequest>& req) {
    for (const char* type : {"started", "delta", "complete"}) {
      orvex::RunEvent ev;
      ev.set_run_id(req->run_id());
      ev.set_type(type);
      if (std::string(type) == "delta") ev.set_delta("echo: " + req->input().fields().at("prompt").string_value());
      (void)node->Send(ev);
    }
  });
  for (int i = 0; i < 500 && registry->Count() == 0; i++) std::this_thread::sleep_for(10ms);

  // A front end submits a run to the only connected node and reads it to the end.
  dispatch::SubmitRunRequest req;
  req.Adapter = "cli";
  req.Target = "assistant";
  req.Prompt = "hello";
  auto run = service->SubmitRun(base::Context::Background(), req);
  if (!run.ok()) {
    std::fprintf(stderr, "submit: %s\n", run.error().Message().c_str());
    return 1;
  }
  const dispatch::RunDispatch d = (*run)->Dispatch();
  std::printf("run %s dispatched to %s (%s)\n", d.RunID.c_str(), d.NodeLabel.c_str(), d.NodeID.c_str());
  const auto deadline = std::chrono::steady_clock::now() + (*run)->WaitTimeout();
  events::RunEventPtr ev;
  while ((*run)->Stream().Events->Take(ev, {}, deadline) == base::ChanStatus::kOk) {
    std::printf("  event %-8s %s\n", ev->type().c_str(), ev->delta().c_str());
    if (ev->type() == "complete" || ev->type() == "error" || ev->type() == "cancelled") break;
  }
  (*run)->Close();

  // The worker leaves; the edge sees the link end and unregisters it.
  (void)(*worker)->Close();
  for (int i = 0; i < 500 && registry->Count() != 0; i++) std::this_thread::sleep_for(10ms);
  std::printf("nodes connected after the worker left: %lld\n", static_cast<long long>(registry->Count()));
  (*listener)->Close();
  return 0;
}
