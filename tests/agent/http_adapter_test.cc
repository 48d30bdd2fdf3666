/*
 * Exercises the HTTP adapters end to end: a test sends a tunnel or run request through FakeEdge,
 * the agent under test carries it to a local ModelServer, and the frames or events that come back
 * are compared with what that server wrote. ModelServer picks its behaviour from the request's
 * path and model name, so a test chooses a failure or a held-open stream by naming it. The
 * HttpAdapterTest fixture wires server, edge and agent together in that order, and runs its tests
 * once for each Client value. The JoinUrl test stands apart and needs none of this.
 */
#include "orvex/agent/http_adapter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <set>

#include "fake_edge.h"

namespace orvex::agent::testing {
namespace {

using json = nlohmann::json;

TEST(JoinUrl, JoinsWithoutDoublingV1AndRefusesPathsThatCouldChangeTheHost) {
  struct Case {
    std::string base, path, want;
  } ok[] = {
      {"http://h:8000/v1", "/v1/chat/completions", "http://h:8000/v1/chat/completions"},
      {"http://h:8000/v1/", "/v1/models", "http://h:8000/v1/models"},
      {"http://h:8000", "/v1/chat/completions", "http://h:8000/v1/chat/completions"},
      {"http://h:8000/", "/api/chat", "http://h:8000/api/chat"},
      {"http://h:8000/v1", "/v1x", "http://h:8000/v1/v1x"},
      {"http://h:8000/v1", "/api/tags?x=1", "http://h:8000/v1/api/tags?x=1"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.base + " + " + c.path);
    auto u = JoinUrl(c.base, c.path);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }
  for (std::string bad : {"", "v1/models", "//evil.example/x", "@evil.example/x", "/a b", "/a\r\nX: y", "/a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(JoinUrl("http://h:8000", bad).ok());
  }
}

// Shared by the server, which writes this many tokens, and the test that checks the answer's
// length: 6000 tokens of 100 bytes make 600000 bytes of text.
constexpr int kLongTokens = 6000;

// A local HTTP server standing in for a model server.
class ModelServer {
 public:
  // Routes are set up before the listening thread starts, and the port is bound first, so port_ is
  // final before another thread exists. The constructor returns after the server reports that it
  // is running, or after WaitUntil gives up.
  ModelServer() {
    svr_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's pool threads while the test thread reads these fields, so
        // they are written under mu_. The lock ends with this block and is not held while the
        // answer is built.
        std::lock_guard lk(mu_);
        lastPath_ = req.path;
        lastApiKey_ = req.get_header_value("X-Api-Key");
        clientPorts_.insert(req.remote_port);
      }
      auto body = json::parse(req.body, nullptr, false);
      if (body.value("model", "") == "mute") {  // an error status with no body
        res.status = 503;
        return;
      }
      if (body.is_discarded() || body.value("model", "") == "broken") {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
      // Model "odd" reports counts that are not numbers.
      const bool odd = body.value("model", "") == "odd";
      if (!body.value("stream", false)) {
        // The brace depth decides the JSON shape: a list of pairs that start with a string becomes
        // an object, and one more brace around it makes an array. "choices" is therefore an array
        // holding one object, which the tests read as choices[0].message.content.
        json out = {{"choices", {{{"message", {{"content", "whole answer"}}}}}},
                    {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}};
        if (odd) {
          // Each count fails to be a number in its own way: null, a string and an array. The one
          // usable value is input_tokens, so a reader that falls back from prompt_tokens reports 7
          // input tokens, 0 output tokens and 0 cached tokens.
          out["usage"] = {{"prompt_tokens", nullptr},
                          {"input_tokens", 7},
                          {"completion_tokens", "2"},
                          {"prompt_tokens_details", {{"cached_tokens", json::array({1})}}}};
        }
        res.set_content(out.dump(), "application/json");
        return;
      }
      // Model "slow" streams one token, then holds the stream open until the
      // client goes.
      if (body.value("model", "") == "slow") {
        // The library calls the provider again and again, with offset counting the bytes written
        // so far. The first call sees 0 and sends the token; later calls write nothing and return
        // true, which keeps the response open. Once the client has gone, is_writable turns false
        // and the stream ends, freeing its server thread.
        res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            std::string c = "data: " + json({{"choices", {{{"delta", {{"content", "first"}}}}}}}).dump() + "\n\n";
            sink.write(c.data(), c.size());
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return sink.is_writable();
        });
        return;
      }
      // Model "long" streams kLongTokens numbered tokens of 100 bytes.
      if (body.value("model", "") == "long") {
        // The offset can be ignored because done() ends the stream within the first call.
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
          std::string all;
          for (int i = 0; i < kLongTokens; ++i) {
            // Six digits and 94 filler bytes make exactly 100, so token i starts at byte i * 100
            // of the joined answer. The order can then be checked by position.
            std::string tok = fmt::format("{:06d}", i) + std::string(94, 'x');
            all += "data: " + json({{"choices", {{{"delta", {{"content", tok}}}}}}}).dump() + "\n\n";
          }
          all += "data: [DONE]\n\n";
          // The events leave in one write far larger than a single socket read usually returns, so
          // the pieces the agent receives need not line up with event boundaries.
          sink.write(all.data(), all.size());
          sink.done();
          return true;
        });
        return;
      }
      // Model "quiet" streams its answer without reporting usage.
      const bool quiet = body.value("model", "") == "quiet";
      // The flags are captured by value because the provider runs after this handler has returned
      // and its locals are gone.
      res.set_chunked_content_provider("text/event-stream", [quiet, odd](size_t, httplib::DataSink& sink) {
        for (const char* w : {"Hel", "lo", "!"}) {
          std::string c = "data: " + json({{"choices", {{{"delta", {{"content", w}}}}}}}).dump() + "\n\n";
          sink.write(c.data(), c.size());
        }
        json usage = {{"prompt_tokens", 4}, {"completion_tokens", 3}};
        if (odd) usage["prompt_tokens"] = "4";
        // Usage travels in an event of its own with an empty choices array, so a reader must
        // accept an event that has no delta. For "quiet" that event is left out and the closing
        // marker follows the last token directly.
        std::string u = quiet ? "data: [DONE]\n\n"
                              : "data: " + json({{"choices", json::array()}, {"usage", usage}}).dump() +
                                    "\n\ndata: [DONE]\n\n";
        sink.write(u.data(), u.size());
        sink.done();
        return true;
      });
    });
    svr_.Post("/api/chat", [](const httplib::Request& req, httplib::Response& res) {
      // One JSON object per line. The text arrives in two parts, "ol" and "lama", and the counts
      // come with the line whose done is true.
      std::string nd = json({{"message", {{"content", "ol"}}}, {"done", false}}).dump() + "\n" +
                       json({{"message", {{"content", "lama"}}}, {"done", true}, {"prompt_eval_count", 6}, {"eval_count", 2}}).dump() + "\n";
      if (json::parse(req.body, nullptr, false).value("model", "") == "odd") {
        // The first line's content is null and must add no text. In the second, the input count is
        // the string "6" while the output count stays a number, so one bad count can be told from
        // the loss of both.
        nd = json({{"message", {{"content", nullptr}}}, {"done", false}}).dump() + "\n" +
             json({{"message", {{"content", "x"}}}, {"done", true}, {"prompt_eval_count", "6"}, {"eval_count", 2}}).dump() + "\n";
      }
      res.set_content(nd, "application/x-ndjson");
    });
    // Names the method and the length of the body it got.
    svr_.Get("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
      // The library also routes HEAD requests to Get handlers and sends no body for them. The
      // length exposes a body left over from an earlier exchange: a clean GET answers "GET 0", one
      // still carrying "abc" would answer "GET 3".
      res.set_content(req.method + " " + std::to_string(req.body.size()), "text/plain");
    });
    svr_.Post("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + std::to_string(req.body.size()), "text/plain");
    });
    svr_.Get("/v1/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.is_writable();  // keeps the stream open until the client goes
      });
    });
    // Sends its head, then holds its first event until Release().
    svr_.Get("/v1/held", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lk(mu_);
        // The wait gives up after 10 seconds and returns false, which breaks the stream off, so a
        // test that never calls Release() cannot block this thread forever. The predicate also
        // covers a Release() that came before the wait began.
        if (!heldCv_.wait_for(lk, std::chrono::seconds(10), [&] { return released_; })) return false;
        sink.write("data: late\n\n", 12);
        sink.done();
        return true;
      });
    });
    // Enough server threads for every stream a test holds open at once.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // Sends small chunks at once instead of letting the kernel hold them back to merge with later
    // ones; the tests wait for single short tokens.
    svr_.set_tcp_nodelay(true);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    WaitUntil([&] { return svr_.is_running(); });
  }
  // Release() comes first so that a handler waiting on heldCv_ returns at once instead of delaying
  // the shutdown by up to 10 seconds. stop() then makes the listening call return, which lets
  // join() finish before the members are destroyed.
  ~ModelServer() {
    Release();
    svr_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Url(const std::string& suffix = "") const { return "http://127.0.0.1:" + std::to_string(port_) + suffix; }
  std::string LastPath() {
    std::lock_guard lk(mu_);
    return lastPath_;
  }
  std::string LastApiKey() {
    std::lock_guard lk(mu_);
    return lastApiKey_;
  }
  // The flag changes under mu_, so a waiter cannot check it, miss the change and then sleep
  // through the notification. It is never reset: once released, later requests to the held path
  // answer immediately.
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    heldCv_.notify_all();
  }
  // Client ports the chat requests came from: one per connection used.
  std::set<int> ClientPorts() {
    std::lock_guard lk(mu_);
    return clientPorts_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string lastPath_, lastApiKey_;
  // A set, because requests on a reused connection come from the same port: three chat requests
  // over one connection leave one entry.
  std::set<int> clientPorts_;
  std::condition_variable heldCv_;
  bool released_ = false;  // guarded by mu_
};

// The fixed X-Api-Key header belongs to the adapter's configuration, not to any tunnel request.
// When the model server sees it, the agent must have added it.
orvex::AdapterConfig Vllm(const std::string& name, const std::string& endpoint) {
  orvex::AdapterConfig a;
  a.set_type("openai_compat");
  a.set_name(name);
  a.set_enabled(true);
  a.mutable_openai_compat()->set_endpoint(endpoint);
  (*a.mutable_openai_compat()->mutable_headers())["X-Api-Key"] = "instance-key";
  return a;
}

// The tests name this instance "llama" but address runs to "ollama", its type, which also covers
// routing by type when one instance has it.
orvex::AdapterConfig Ollama(const std::string& name, const std::string& url) {
  orvex::AdapterConfig a;
  a.set_type("ollama");
  a.set_name(name);
  a.set_enabled(true);
  a.mutable_ollama()->set_base_url(url);
  return a;
}

// The run id and tunnel id differ on purpose: frames are looked up by tunnel id, while a cancel
// names the run id. Tunnel("open3", ...) is awaited as "open3-tunnel" and cancelled as "open3".
orvex::ProviderTunnelRequest Tunnel(const std::string& id, const std::string& adapter, const std::string& method,
                                    const std::string& path, const std::string& body, int timeoutSec = 30) {
  orvex::ProviderTunnelRequest t;
  t.set_run_id(id);
  t.set_tunnel_id(id + "-tunnel");
  t.set_adapter(adapter);
  t.set_method(method);
  t.set_path(path);
  t.set_body(body);
  t.set_timeout_sec(timeoutSec);
  (*t.mutable_headers())["Content-Type"] = "application/json";
  return t;
}

// Which client reaches the model servers: the agent's own for plain HTTP, or
// libcurl, which takes every URL the own client leaves (HTTPS, and URLs with
// user information, used here to reach the same local server through it).
enum class Client { kOwn, kLibcurl };

// Each TEST_P body runs once per Client value, with a fresh server, edge and agent each time, so
// request ids may repeat between tests and counters start from zero.
class HttpAdapterTest : public ::testing::TestWithParam<Client> {
 protected:
  // The local server's URL as the client under test reaches it.
  std::string Endpoint(const std::string& suffix = "", int port = 0) const {
    // The user information changes which client takes the URL, not where it leads. A port of 0
    // means the local server's own port.
    const std::string at = GetParam() == Client::kLibcurl ? "user:pw@" : "";
    return "http://" + at + "127.0.0.1:" + std::to_string(port > 0 ? port : server_.Port()) + suffix;
  }

  // The adapters are fixed before the edge is built, since FakeEdge keeps its payload const and
  // hands it over in the reply to the agent's registration. The agent comes last because it needs
  // the edge's port. Waiting for Connected() matters: FakeEdge::Send fails with "no link" while no
  // link has been accepted.
  void SetUp() override {
    orvex::NodeConfigPayload p;
    auto gpu = Vllm("gpu", Endpoint("/v1"));
    // Above the 24 tunnels and 17 runs held open at once, so the adapter's capacity does not hold
    // any of them back.
    gpu.mutable_openai_compat()->set_capacity(32);
    *p.add_adapters() = gpu;
    *p.add_adapters() = Ollama("llama", Endpoint());
    *p.add_adapters() = Vllm("down", Endpoint("/v1", /*port=*/1));
    edge_ = std::make_unique<FakeEdge>(p);
    // Counts the threads the agent starts for its work.
    runner_ = std::make_unique<AgentRunner>(edge_->Port(), "secret-token", [this](AgentOptions& o) {
      // Replaces the agent's way of starting threads with one that counts and then passes the work
      // on to the shared cache, so the work still runs. The counter is atomic because the call may
      // come from a thread other than the test's.
      o.startThread = [this](std::function<void()> fn) {
        ++threadsStarted_;
        return base::ThreadCache::Default().Run(std::move(fn));
      };
    });
    ASSERT_TRUE(WaitUntil([&] { return runner_->agent().Connected(); }));
  }
  // The agent is stopped and joined while the edge is still up. In the other order it would see
  // its link drop and could start reconnecting during the teardown.
  void TearDown() override {
    runner_.reset();
    edge_.reset();
  }
  // Declared first, so it exists before SetUp asks for its port and is destroyed after the agent
  // and the edge.
  ModelServer server_;
  std::atomic<int> threadsStarted_{0};
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<AgentRunner> runner_;
};

// Frames without a body add an empty string, so the whole frame list can be passed in, including
// the start, usage and end frames.
std::string BodyOf(const std::vector<orvex::ProviderTunnelFrame>& frames) {
  std::string s;
  for (const auto& f : frames) s += f.body();
  return s;
}

TEST_P(HttpAdapterTest, StreamedTunnelIsRelayedFrameByFrameWithUsage) {
  json body = {{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  ASSERT_TRUE(edge_->Send(Tunnel("t1", "gpu", "POST", "/v1/chat/completions", body.dump())).ok());
  auto frames = edge_->WaitTunnelEnd("t1-tunnel");
  // The minimum is start, one body frame, usage and end. The number of body frames is left open
  // because it depends on how the reads split the stream. Stopping here on a shorter list also
  // keeps the size() - 2 index below in range.
  ASSERT_GE(frames.size(), 4u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence(), static_cast<int64_t>(i));
  EXPECT_EQ(frames.front().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  EXPECT_EQ(frames.front().status_code(), 200);
  // The server sets "Content-Type"; the lookup uses lower case because relayed header names are
  // expected in that form. at() throws if the name is absent, which fails the test.
  EXPECT_EQ(frames.front().headers().at("content-type"), "text/event-stream");
  EXPECT_EQ(frames[frames.size() - 2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  EXPECT_EQ(frames[frames.size() - 2].usage().input_tokens(), 4);
  EXPECT_EQ(frames[frames.size() - 2].usage().output_tokens(), 3);
  EXPECT_EQ(frames.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  EXPECT_NE(BodyOf(frames).find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(server_.LastPath(), "/v1/chat/completions");  // no doubled /v1
  EXPECT_EQ(server_.LastApiKey(), "instance-key");
}

TEST_P(HttpAdapterTest, WholeTunnelAnswerCarriesStatusBodyAndUsage) {
  json ok = {{"model", "m"}, {"messages", json::array()}};
  ASSERT_TRUE(edge_->Send(Tunnel("t1", "gpu", "POST", "/v1/chat/completions", ok.dump())).ok());
  auto frames = edge_->WaitTunnelEnd("t1-tunnel");
  // Start, body, usage and end, in that order, which is why the fixed indexes below are valid. The
  // broken answer further down has one frame fewer, as "boom" contains no usage to report.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(json::parse(frames[1].body())["choices"][0]["message"]["content"], "whole answer");
  EXPECT_EQ(frames[2].usage().input_tokens(), 5);

  json broken = {{"model", "broken"}};
  ASSERT_TRUE(edge_->Send(Tunnel("t2", "gpu", "POST", "/v1/chat/completions", broken.dump())).ok());
  auto errFrames = edge_->WaitTunnelEnd("t2-tunnel");
  ASSERT_EQ(errFrames.size(), 3u);
  EXPECT_EQ(errFrames[0].status_code(), 500);  // an HTTP error is the server's answer, relayed as it is
  EXPECT_EQ(errFrames[1].body(), "boom");
  EXPECT_EQ(errFrames[2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
}

TEST_P(HttpAdapterTest, FailuresEndTheTunnelWithAnErrorFrame) {
  ASSERT_TRUE(edge_->Send(Tunnel("down", "down", "GET", "/v1/models", "")).ok());
  auto down = edge_->WaitTunnelEnd("down-tunnel");
  // No response ever began, so there is no start frame, just the error. The text is compared by
  // its prefix since the rest depends on the client in use; rfind with position 0 matches at the
  // very beginning or not at all.
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(down[0].error().rfind("model server request failed: ", 0), 0u) << down[0].error();

  ASSERT_TRUE(edge_->Send(Tunnel("slow", "gpu", "GET", "/v1/slow", "", /*timeoutSec=*/1)).ok());
  auto slow = edge_->WaitTunnelEnd("slow-tunnel");
  // Here the response had begun: start and "first" are already relayed when the one-second limit
  // ends the stream that the server would keep open.
  ASSERT_GE(slow.size(), 3u);
  EXPECT_EQ(slow.front().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  EXPECT_EQ(slow[1].body(), "first");  // relayed before the stream ended
  EXPECT_EQ(slow.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(slow.back().error(), "model server request timed out after 1s");

  ASSERT_TRUE(edge_->Send(Tunnel("bad", "gpu", "GET", "@evil.example/x", "")).ok());
  auto bad = edge_->WaitTunnelEnd("bad-tunnel");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
}

// The response's head is relayed when the server sends it, not with the
// first body bytes: a client sees the head of a streamed answer at once, and
// the first event later leaves as one frame.
TEST_P(HttpAdapterTest, ResponseStartIsRelayedBeforeTheFirstBodyBytes) {
  ASSERT_TRUE(edge_->Send(Tunnel("held", "gpu", "GET", "/v1/held", "")).ok());
  ASSERT_TRUE(WaitUntil([&] { return !edge_->Frames("held-tunnel").empty(); }));
  // The snapshot is taken before Release(), while the server cannot yet have sent its event.
  // Finding exactly one frame in it proves that the head travelled alone.
  auto early = edge_->Frames("held-tunnel");
  server_.Release();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  EXPECT_EQ(early[0].status_code(), 200);
  EXPECT_EQ(early[0].headers().at("content-type"), "text/event-stream");
  auto frames = edge_->WaitTunnelEnd("held-tunnel");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].body(), "data: late\n\n");
  EXPECT_EQ(frames[2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
}

// Many tunnels held open at once take no thread each: the agent's event
// loop drives them all, and a cancel removes each from it.
TEST_P(HttpAdapterTest, OpenTunnelsRunWithoutAThreadEachAndCancelEndsThem) {
  constexpr int kTunnels = 24;
  for (int i = 0; i < kTunnels; ++i) {
    ASSERT_TRUE(edge_->Send(Tunnel("open" + std::to_string(i), "gpu", "GET", "/v1/slow", "")).ok());
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kTunnels; ++i) {
      // Two frames show that the stream is really open at the server. Counting work and threads
      // before that could pass with tunnels that had not started.
      if (edge_->Frames("open" + std::to_string(i) + "-tunnel").size() < 2) return false;  // START and "first"
    }
    return true;
  }));
  EXPECT_EQ(runner_->agent().WorkInFlight(), static_cast<size_t>(kTunnels));
  EXPECT_EQ(threadsStarted_.load(), 0);
  for (int i = 0; i < kTunnels; ++i) ASSERT_TRUE(edge_->Send(MakeCancel("open" + std::to_string(i))).ok());
  for (int i = 0; i < kTunnels; ++i) {
    SCOPED_TRACE(i);
    auto frames = edge_->WaitTunnelEnd("open" + std::to_string(i) + "-tunnel");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
    EXPECT_EQ(frames.back().error(), "tunnel cancelled");
    // Sequence numbers must stay gapless from 0 up to the error frame, even though the cancel cuts
    // in while data may be arriving.
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].sequence(), static_cast<int64_t>(k));
  }
  // Polled, not checked once, because the last frame can reach the edge before the agent has
  // dropped the work from its count.
  EXPECT_TRUE(WaitUntil([&] { return runner_->agent().WorkInFlight() == 0; }));
}

// Exchanges one after the other reuse the connection to the model server.
// Counts that are not numbers (null, a string, an array) read as absent: the
// answer is relayed whole and ends normally, on the tunnel and the run path.
TEST_P(HttpAdapterTest, UsageCountsThatAreNotNumbersReadAsAbsent) {
  json whole = {{"model", "odd"}, {"messages", json::array()}};
  ASSERT_TRUE(edge_->Send(Tunnel("w", "gpu", "POST", "/v1/chat/completions", whole.dump())).ok());
  auto frames = edge_->WaitTunnelEnd("w-tunnel");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  EXPECT_EQ(frames[2].usage().input_tokens(), 7);  // prompt_tokens is null: input_tokens counts
  EXPECT_EQ(frames[2].usage().output_tokens(), 0);
  EXPECT_EQ(frames[2].usage().cached_input_tokens(), 0);
  EXPECT_EQ(frames[3].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);

  json streamed = {{"model", "odd"}, {"stream", true}, {"messages", json::array()}};
  ASSERT_TRUE(edge_->Send(Tunnel("s", "gpu", "POST", "/v1/chat/completions", streamed.dump())).ok());
  auto chunks = edge_->WaitTunnelEnd("s-tunnel");
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[chunks.size() - 2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  // The streamed count is the string "4" and no input_tokens stands beside it, so nothing replaces
  // it and the result is 0, unlike the 7 of the whole answer. The valid output count of 3 is kept.
  EXPECT_EQ(chunks[chunks.size() - 2].usage().input_tokens(), 0);
  EXPECT_EQ(chunks[chunks.size() - 2].usage().output_tokens(), 3);
  EXPECT_EQ(chunks.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);

  ASSERT_TRUE(edge_->Send(MakeRun("r-odd", "ollama", "odd", "hi")).ok());
  auto run = edge_->WaitRunEnd("r-odd");
  std::string text;
  for (const auto& e : run) text += e.delta();
  EXPECT_EQ(text, "x");  // a null content is no delta
  EXPECT_EQ(run.back().type(), "complete");
  EXPECT_EQ(run.back().usage().input_tokens(), 0);
  EXPECT_EQ(run.back().usage().output_tokens(), 2);
  EXPECT_TRUE(runner_->agent().Connected());
}

// Client handles serve one exchange after another: nothing of one (its body,
// a HEAD's "no body", its headers) reaches the next.
TEST_P(HttpAdapterTest, ExchangesInTurnCarryNothingOfTheOneBefore) {
  struct Step {
    std::string method, body, want;
  };
  // The order is the point of the test. The HEAD follows a POST with a body, the GET after it must
  // receive a body again, and the empty POST would answer "POST 3" if "abc" had survived. The
  // second round adds the step from the last GET back to a POST with a body.
  const std::vector<Step> steps = {
      {"POST", "abc", "POST 3"}, {"HEAD", "", ""}, {"GET", "", "GET 0"}, {"POST", "", "POST 0"}, {"GET", "", "GET 0"},
  };
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto& st = steps[i];
      const std::string id = "e" + std::to_string(round) + "-" + std::to_string(i);
      SCOPED_TRACE(id + " " + st.method);
      ASSERT_TRUE(edge_->Send(Tunnel(id, "gpu", st.method, "/v1/echo", st.body)).ok());
      auto frames = edge_->WaitTunnelEnd(id + "-tunnel");
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.front().status_code(), 200);
      EXPECT_EQ(BodyOf(frames), st.want);
      EXPECT_EQ(frames.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
    }
  }
}

TEST_P(HttpAdapterTest, TunnelsReuseTheConnectionToTheServer) {
  json ok = {{"model", "m"}, {"messages", json::array()}};
  for (int i = 0; i < 3; ++i) {
    const std::string id = "seq" + std::to_string(i);
    ASSERT_TRUE(edge_->Send(Tunnel(id, "gpu", "POST", "/v1/chat/completions", ok.dump())).ok());
    auto frames = edge_->WaitTunnelEnd(id + "-tunnel");
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  }
  // Each tunnel is awaited before the next is sent, so the connection is free again each time and
  // one client port serves the three requests.
  EXPECT_EQ(server_.ClientPorts().size(), 1u);
  // The agent's transport status shows its own client's connections.
  orvex::NodeCommandRequest req;
  req.set_request_id("transport-1");
  req.set_type(orvex::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
  auto status = edge_->Command(req);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  const auto& r = (*status)->result();
  // These counters belong to the agent's own client. When libcurl carries the requests they stay
  // at 0, although a connection is reused there too.
  const bool own = GetParam() == Client::kOwn;
  EXPECT_EQ(r.at("upstream_connections_opened"), own ? "1" : "0");
  EXPECT_EQ(r.at("upstream_kept_connections"), own ? "1" : "0");
  // Each of the client's loops keeps up to 512.
  EXPECT_EQ(r.at("upstream_kept_limit"), std::to_string(512 * std::stoul(r.at("upstream_loops"))));
  // Expected to be 0 after three finished tunnels, so this counts exchanges still open, not those
  // made.
  EXPECT_EQ(r.at("upstream_exchanges"), "0");
  EXPECT_EQ(r.at("upstream_retries"), "0");
}

TEST_P(HttpAdapterTest, RunsUseTheChatApiAndStreamDeltas) {
  // The six runs are sent without waiting in between and then checked in a different order. This
  // works because FakeEdge records events as they come and filters them by run id.
  ASSERT_TRUE(edge_->Send(MakeRun("r-openai", "gpu", "m", "hi")).ok());
  ASSERT_TRUE(edge_->Send(MakeRun("r-ollama", "ollama", "llama3", "hi")).ok());  // type route, one instance
  ASSERT_TRUE(edge_->Send(MakeRun("r-broken", "gpu", "broken", "hi")).ok());
  ASSERT_TRUE(edge_->Send(MakeRun("r-mute", "gpu", "mute", "hi")).ok());
  ASSERT_TRUE(edge_->Send(MakeRun("r-down", "down", "m", "hi")).ok());
  ASSERT_TRUE(edge_->Send(MakeRun("r-quiet", "gpu", "quiet", "hi")).ok());

  auto openai = edge_->WaitRunEnd("r-openai");
  std::string text;
  for (const auto& e : openai) text += e.delta();
  EXPECT_EQ(text, "Hello!");
  EXPECT_EQ(openai.back().type(), "complete");
  ASSERT_TRUE(openai.back().has_usage());
  EXPECT_EQ(openai.back().usage().output_tokens(), 3);

  // A server that reports no usage leaves it unknown: no zeros.
  auto quiet = edge_->WaitRunEnd("r-quiet");
  text.clear();
  for (const auto& e : quiet) text += e.delta();
  EXPECT_EQ(text, "Hello!");
  EXPECT_EQ(quiet.back().type(), "complete");
  EXPECT_FALSE(quiet.back().has_usage());

  auto ollama = edge_->WaitRunEnd("r-ollama");
  text.clear();
  for (const auto& e : ollama) text += e.delta();
  EXPECT_EQ(text, "ollama");
  EXPECT_EQ(ollama.back().usage().input_tokens(), 6);

  auto broken = edge_->WaitRunEnd("r-broken");
  EXPECT_EQ(broken.back().type(), "error");
  // The status and the server's body form the error text. For "mute", which sends no body, the
  // text must stop after the status, without a trailing colon.
  EXPECT_EQ(broken.back().error(), "model server answered status 500: boom");
  auto mute = edge_->WaitRunEnd("r-mute");
  EXPECT_EQ(mute.back().type(), "error");
  EXPECT_EQ(mute.back().error(), "model server answered status 503");

  auto down = edge_->WaitRunEnd("r-down");
  EXPECT_EQ(down.back().type(), "error");
  EXPECT_EQ(down.back().error().rfind("model server request failed: ", 0), 0u);
}

// Runs held open at once take no thread each, on either client; cancel and
// the run's deadline end them with their own texts, and a long answer
// arrives whole and in order.
TEST_P(HttpAdapterTest, OpenRunsTakeNoThreadEachAndEndByCancelOrDeadline) {
  constexpr int kRuns = 16;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(edge_->Send(MakeRun("open" + std::to_string(i), "gpu", "slow", "hi")).ok());
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kRuns; ++i) {
      if (edge_->Events("open" + std::to_string(i)).empty()) return false;  // the "first" delta
    }
    return true;
  }));
  // Checked before "late" is sent, which would raise the count to 17.
  EXPECT_EQ(runner_->agent().WorkInFlight(), static_cast<size_t>(kRuns));
  EXPECT_EQ(threadsStarted_.load(), 0);
  // Its model never finishes by itself and no cancel names it, so the deadline is what can end it.
  // It goes out before the cancels, so the two kinds of ending overlap.
  ASSERT_TRUE(edge_->Send(MakeRun("late", "gpu", "slow", "hi", /*timeoutSec=*/1)).ok());
  for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(edge_->Send(MakeCancel("open" + std::to_string(i))).ok());
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    auto events = edge_->WaitRunEnd("open" + std::to_string(i));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().delta(), "first");
    EXPECT_EQ(events.back().type(), "cancelled");
    EXPECT_EQ(events.back().message(), "run cancelled");
  }
  auto late = edge_->WaitRunEnd("late");
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back().type(), "error");
  EXPECT_EQ(late.back().error(), "run timed out after 1s");
  EXPECT_TRUE(WaitUntil([&] { return runner_->agent().WorkInFlight() == 0; }));

  ASSERT_TRUE(edge_->Send(MakeRun("long", "gpu", "long", "hi")).ok());
  auto events = edge_->WaitRunEnd("long");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type(), "complete");
  std::string text;
  for (const auto& e : events) text += e.delta();
  // Must stop the test on a mismatch, since substr below throws when its start lies beyond the end
  // of the text.
  ASSERT_EQ(text.size(), static_cast<size_t>(kLongTokens) * 100);
  // Samples seven tokens, 0, 997, 1994 and so on up to 5982. Token 997 must begin at byte 99700
  // and read "000997"; a lost, doubled or swapped piece before it would shift or change those
  // digits.
  for (int i = 0; i < kLongTokens; i += 997) EXPECT_EQ(text.substr(static_cast<size_t>(i) * 100, 6), fmt::format("{:06d}", i));
}

INSTANTIATE_TEST_SUITE_P(Clients, HttpAdapterTest, ::testing::Values(Client::kOwn, Client::kLibcurl),
                         [](const ::testing::TestParamInfo<Client>& info) {
                           // Names the two variants in the test output in place of the default
                           // index. The names must be unique and, as the framework requires, free
                           // of spaces and punctuation.
                           return info.param == Client::kOwn ? std::string("OwnClient") : std::string("Libcurl");
                         });

}  // namespace
}  // namespace orvex::agent::testing
