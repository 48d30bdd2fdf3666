// The edge's HTTP overhead: an OpenAI chat completion sent straight to a
// local mock model server, beside the same request sent through the edge's
// /v1/chat/completions, a provider tunnel over a loopback node link, and an
// in-process simulated node that answers the tunnel with the mock server's
// response (start, one body frame, end). Threads are concurrent clients,
// each with its own keep-alive connection.

#include <benchmark/benchmark.h>
#include <vector>
#include <algorithm>
#include <sys/resource.h>
#include <sys/socket.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/edge.h"
#include "orvex/link/tcp_client.h"

namespace {

using namespace std::chrono_literals;
using namespace orvex;

const char* kRequest = R"({"model":"bench","messages":[{"role":"user","content":"hello"}]})";
const char* kAnswer =
    R"({"id":"x","object":"chat.completion","created":0,"model":"served","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";

struct World {
  httplib::Server mock;
  std::thread mockThread;
  int mockPort = 0;
  std::string cfgPath;
  std::unique_ptr<edge::Edge> edge;
  std::shared_ptr<link::TcpClient> node;
  std::mutex sendMu;

  World() {
    spdlog::set_level(spdlog::level::warn);
    mock.new_task_queue = [] { return new httplib::ThreadPool(80); };
    mock.set_tcp_nodelay(true);
    // Served like the edge serves: long keep-alive, a real listen backlog.
    mock.set_keep_alive_max_count(1000000);
    auto listenFd = std::make_shared<int>(-1);
    mock.set_socket_options([listenFd](int sock) {
      int yes = 1;
      (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      *listenFd = sock;
    });
    mock.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAnswer, "application/json");
    });
    mockPort = mock.bind_to_any_port("127.0.0.1");
    (void)::listen(*listenFd, SOMAXCONN);
    mockThread = std::thread([this] { mock.listen_after_bind(); });

    cfgPath = fmt::format("/tmp/orvex-edge-bench-{}.yaml", getpid());
    std::ofstream(cfgPath) << R"(
node_listener: {port: 0, heartbeat_interval_sec: 0, plaintext: true}
http: {port: 0, max_connections: 200}
provider_pool: {max_queue: 1000}
model_catalog:
  - {id: bench, providers: {p: served}}
nodes:
  - id: n1
    token: bench-token
    providers:
      - {id: p, type: vllm, models: [served], health: available, capacity: 1000, endpoint: "http://127.0.0.1/v1"}
)";
    auto cfg = edge::LoadConfigFile(cfgPath, edge::ProcessEnv());
    edge::Edge::Options opts;
    opts.watchFile = false;
    edge = std::move(*edge::Edge::Start(std::move(*cfg), opts));

    // The simulated node answers every tunnel at once with the mock's answer.
    node = *link::DialTcp("127.0.0.1", edge->NodePort(),
                          {.parserMap = link::MakeParserMap<orvex::RegisterResponse, orvex::ProviderTunnelRequest>()});
    link::TcpClient* raw = node.get();
    link::AddListenerTyped<orvex::ProviderTunnelRequest>(
        *raw, [raw](const std::shared_ptr<const orvex::ProviderTunnelRequest>& r) {
          orvex::ProviderTunnelFrame f;
          f.set_run_id(r->run_id());
          f.set_tunnel_id(r->tunnel_id());
          f.set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
          f.set_status_code(200);
          (*f.mutable_headers())["Content-Type"] = "application/json";
          f.set_body(kAnswer);
          (void)raw->Send(f);
          f.clear_headers();
          f.clear_body();
          f.set_kind(orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
          f.set_end(true);
          (void)raw->Send(f);
        });
    orvex::RegisterRequest reg;
    reg.set_token("bench-token");
    (void)raw->Send(reg);
    for (int i = 0; i < 500 && edge->Registry()->Count() == 0; i++) std::this_thread::sleep_for(10ms);
  }
  ~World() {
    (void)node->Close();
    edge->Stop();
    mock.stop();
    mockThread.join();
    std::remove(cfgPath.c_str());
  }
};

World& world() {
  static World* w = new World();  // lives to the end of the program
  return *w;
}

// Round trips of every thread of one run; the last thread to finish reports
// the percentiles.
struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  int finished = 0;
  double cpu0 = 0;  // process CPU microseconds at the start of the run
};

// CPU time of the whole process: clients, edge, simulated node and mock.
double processCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

void run(benchmark::State& state, bool throughEdge) {
  World& w = world();
  static Latencies lat;
  if (state.thread_index() == 0) {
    std::lock_guard lk(lat.mu);
    lat.us.clear();
    lat.finished = 0;
    lat.cpu0 = processCpuMicros();
  }
  httplib::Client c("127.0.0.1", throughEdge ? w.edge->HttpPort() : w.mockPort);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  int64_t failures = 0;
  std::vector<double> mine;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Post("/v1/chat/completions", kRequest, "application/json");
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->status != 200) {
      if (failures++ == 0) {
        state.SetLabel(r ? fmt::format("status {}: {}", r->status, r->body) : httplib::to_string(r.error()));
      }
    }
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
  double p50 = 0, p99 = 0, cpu = 0;
  {
    std::lock_guard lk(lat.mu);
    lat.us.insert(lat.us.end(), mine.begin(), mine.end());
    if (++lat.finished == state.threads() && !lat.us.empty()) {
      std::sort(lat.us.begin(), lat.us.end());
      p50 = lat.us[lat.us.size() / 2];
      p99 = lat.us[std::min(lat.us.size() - 1, lat.us.size() * 99 / 100)];
      cpu = (processCpuMicros() - lat.cpu0) / static_cast<double>(lat.us.size());
    }
  }
  // Only the last thread has the figures; averaged over the threads they stay whole.
  const double n = static_cast<double>(state.threads());
  state.counters["p50_us"] = benchmark::Counter(p50 * n, benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(p99 * n, benchmark::Counter::kAvgThreads);
  state.counters["cpu_us_per_req"] = benchmark::Counter(cpu * n, benchmark::Counter::kAvgThreads);
}

void BM_ChatDirect(benchmark::State& state) { run(state, false); }
void BM_ChatThroughEdge(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_ChatDirect)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ChatThroughEdge)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
