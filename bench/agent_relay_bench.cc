// Tunnel relay through the node agent: a large streamed body read from a
// local HTTP server directly (libcurl) and through the agent (frames on the
// link to a simulated edge), and the time to the first body byte both ways.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <sys/resource.h>

#include "../tests/agent/fake_edge.h"

namespace {

using namespace orvex::agent::testing;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBigBytes = 32u << 20;

class Rig {
 public:
  static Rig& Get() {
    static Rig* rig = new Rig();  // lives for the whole program
    return *rig;
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Sends a tunnel and waits for its END or ERROR; returns the body bytes and
  // the time to the first BODY frame (and, if asked, how many BODY frames).
  size_t Relay(const std::string& path, std::chrono::nanoseconds* firstByte, size_t* frames = nullptr) {
    const std::string id = "bench-" + std::to_string(++seq_);
    {
      std::lock_guard lk(mu_);
      bytes_ = 0;
      frames_ = 0;
      done_ = false;
      gotFirst_ = false;
      tunnelId_ = id + "-tunnel";
    }
    orvex::ProviderTunnelRequest t;
    t.set_run_id(id);
    t.set_tunnel_id(id + "-tunnel");
    t.set_adapter("srv");
    t.set_method("GET");
    t.set_path(path);
    t.set_timeout_sec(120);
    start_ = std::chrono::steady_clock::now();
    (void)edge_->Send(t);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    *firstByte = first_ - start_;
    if (frames) *frames = frames_;
    return bytes_;
  }

 private:
  Rig() {
    static std::string chunk(kChunk, 'x');
    svr_.Get("/v1/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBigBytes, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 sink.write(chunk.data(), std::min(length, kChunk));
                                 return true;
                               });
    });
    svr_.Get("/v1/tiny", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Like the model servers the agent talks to, this one writes without
    // Nagle's delay: the agent keeps its connections open, and a server that
    // holds back the end of a response for an ACK would stall each reuse.
    svr_.set_tcp_nodelay(true);
    svr_.set_keep_alive_max_count(1000000);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    server_ = std::thread([this] { svr_.listen_after_bind(); });
    WaitUntil([&] { return svr_.is_running(); });

    orvex::NodeConfigPayload p;
    auto* a = p.add_adapters();
    a->set_type("vllm");
    a->set_name("srv");
    a->set_enabled(true);
    a->mutable_vllm()->set_endpoint(Url("/v1"));
    a->mutable_vllm()->set_capacity(4);
    edge_ = std::make_unique<FakeEdge>(p);
    edge_->OnFrame([this](const orvex::ProviderTunnelFrame& f) {
      std::lock_guard lk(mu_);
      if (f.tunnel_id() != tunnelId_) return;
      if (f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY) {
        if (!gotFirst_) {
          first_ = std::chrono::steady_clock::now();
          gotFirst_ = true;
        }
        bytes_ += f.body().size();
        ++frames_;
      } else if (f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_END ||
                 f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR) {
        done_ = true;
        cv_.notify_all();
      }
    });
    agent_ = std::make_unique<AgentRunner>(edge_->Port());
    WaitUntil([&] { return agent_->agent().Connected(); });
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread server_;
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<AgentRunner> agent_;
  std::atomic<int> seq_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tunnelId_;
  size_t bytes_ = 0;
  size_t frames_ = 0;
  bool done_ = false;
  bool gotFirst_ = false;
  std::chrono::steady_clock::time_point start_, first_;
};

// CPU time of the whole process (server, agent, simulated edge and client).
double processCpuMillis() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

size_t countBytes(char*, size_t size, size_t n, void* ud) {
  *static_cast<size_t*>(ud) += size * n;
  return size * n;
}

// Reads url with libcurl; returns the bytes and the time to the first byte.
size_t Direct(const std::string& url, std::chrono::nanoseconds* firstByte) {
  CURL* h = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &countBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_perform(h);
  curl_off_t ttfb = 0;
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &ttfb);  // microseconds
  *firstByte = std::chrono::microseconds(ttfb);
  curl_easy_cleanup(h);
  return bytes;
}

void BM_BigBodyDirect(benchmark::State& state) {
  auto& rig = Rig::Get();
  std::chrono::nanoseconds fb{};
  const double cpu0 = processCpuMillis();
  for (auto _ : state) benchmark::DoNotOptimize(Direct(rig.Url("/v1/big"), &fb));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
  state.counters["cpu_ms_per_body"] = (processCpuMillis() - cpu0) / static_cast<double>(state.iterations());
}

void BM_BigBodyThroughAgent(benchmark::State& state) {
  auto& rig = Rig::Get();
  std::chrono::nanoseconds fb{};
  size_t frames = 0;
  const double cpu0 = processCpuMillis();
  for (auto _ : state) {
    size_t n = rig.Relay("/v1/big", &fb, &frames);
    if (n != kBigBytes) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
  state.counters["cpu_ms_per_body"] = (processCpuMillis() - cpu0) / static_cast<double>(state.iterations());
  state.counters["body_frames"] = static_cast<double>(frames);  // of the last relay
}

void BM_FirstByteDirect(benchmark::State& state) {
  auto& rig = Rig::Get();
  double total = 0;
  for (auto _ : state) {
    std::chrono::nanoseconds fb{};
    Direct(rig.Url("/v1/tiny"), &fb);
    total += std::chrono::duration<double, std::micro>(fb).count();
  }
  state.counters["first_byte_us"] = total / static_cast<double>(state.iterations());
}

void BM_FirstByteThroughAgent(benchmark::State& state) {
  auto& rig = Rig::Get();
  double total = 0;
  for (auto _ : state) {
    std::chrono::nanoseconds fb{};
    rig.Relay("/v1/tiny", &fb);
    total += std::chrono::duration<double, std::micro>(fb).count();
  }
  state.counters["first_byte_us"] = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BigBodyDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BigBodyThroughAgent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstByteDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstByteThroughAgent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
