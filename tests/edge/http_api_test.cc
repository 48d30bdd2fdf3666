// The edge's HTTP API against simulated nodes: what a hostile or careless
// client can no longer do (foreign hosts and origins, deep JSON), what
// clients rely on (their JSON relayed as written, the catalog's token
// limits, small protocol details), and requests that end early (a client
// leaving the queue, the edge stopping).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "edge_fixture.h"
#include "orvex/edge/node_sessions.h"

namespace orvex::edge {
namespace {

// Builds the YAML for one edge and one node. Both arguments are pasted inside flow maps right
// after an existing value, so each must be empty or start with a comma: ", api_keys: [k1]" gives
// "http: {port: 0, api_keys: [k1]}". Doubled braces are literal ones for fmt. Port 0 lets the
// system choose, so tests ask edge_->HttpPort() once the edge runs.
std::string catalogConfig(const std::string& http, const std::string& catalogExtra = "") {
  return fmt::format(R"(
edge: {{id: test-edge}}
node_listener: {{port: 0, registration_timeout_ms: 5000, max_links: 8, heartbeat_interval_sec: 0, plaintext: true,
                allow_secrets_over_plaintext: true}}
http: {{port: 0{}}}
provider_pool: {{max_queue: 4, queue_timeout_ms: 10000}}
model_catalog:
  - {{id: qwen, providers: {{vllm-a: qwen-served}}{}}}
  - {{id: helper, providers: {{shell: helper-profile}}}}
nodes:
  - id: n1
    token: token-one
    index: 0
    runtime: {{concurrency: 2}}
    providers:
      - {{id: vllm-a, type: vllm, models: [qwen-served], health: available, capacity: 1, endpoint: "http://up/v1"}}
      - {{id: shell, type: cli, models: [helper-profile], health: available, capacity: 1, command: cat}}
)",
                     http, catalogExtra);
}

class HttpApiTest : public EdgeTest {
 protected:
  // Sends JSON through the fixture's client. The result is empty when the exchange itself fails,
  // so callers assert it before reading status or body.
  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
    return http_->Post(path, h, body, "application/json");
  }
};

TEST_F(HttpApiTest, WithoutKeysOnlyOwnHostsAndOriginsAreServed) {
  start(catalogConfig(""));
  // The port is part of the edge's own address and is known only after start(), so the table below
  // is built at run time.
  const std::string self = fmt::format("127.0.0.1:{}", edge_->HttpPort());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // Every row asks for the same harmless GET, so the status depends on the headers alone. "Origin:
  // null" is a value browsers really send, and it counts as foreign rather than as absent.
  const std::vector<Case> cases = {
      {"own address", {{"Host", self}}, 200},
      {"localhost", {{"Host", fmt::format("localhost:{}", edge_->HttpPort())}}, 200},
      {"foreign host (DNS rebinding)", {{"Host", "attacker.example"}}, 403},
      {"foreign origin", {{"Host", self}, {"Origin", "http://attacker.example"}}, 403},
      {"null origin", {{"Host", self}, {"Origin", "null"}}, 403},
      {"own origin", {{"Host", self}, {"Origin", "http://" + self}}, 200},
      {"cross-site fetch without origin", {{"Host", self}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_->Get("/v1/models", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(r->body)["error"]["type"], "permission_error");
    }
  }
  // A cross-site form post (text/plain) never reaches a node.
  auto r = http_->Post("/v1/runs", {{"Host", self}, {"Origin", "http://attacker.example"}},
                       R"({"node":"n1","adapter":"shell","prompt":"x"})", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(HttpApiTest, NonLoopbackListenerWithoutKeysIsRefusedUnlessAllowed) {
  // Only the parser runs in this test; no listener is opened. The refusal is thus a configuration
  // error, found before any socket exists.
  auto refused = ParseConfig(catalogConfig(", host: 0.0.0.0"), "edge.yaml", ProcessEnv());
  ASSERT_FALSE(refused.ok());
  // Checking the reason keeps an unrelated parse error from passing as the expected refusal.
  EXPECT_NE(refused.error().Message().find("not a loopback address"), std::string::npos) << refused.error().Message();
  EXPECT_TRUE(ParseConfig(catalogConfig(", host: 0.0.0.0, allow_unauthenticated: true"), "edge.yaml", ProcessEnv()).ok());
  EXPECT_TRUE(ParseConfig(catalogConfig(", host: 0.0.0.0, api_keys: [k1]"), "edge.yaml", ProcessEnv()).ok());
}

TEST_F(HttpApiTest, DeeplyNestedJSONIsRefusedAndTheEdgeServesOn) {
  start(catalogConfig(""));
  std::string deep;
  // Openings and closings balance, so the bodies are well-formed JSON and depth is the one thing
  // left to refuse.
  for (int i = 0; i < 60000; i++) deep += '[';
  for (int i = 0; i < 60000; i++) deep += ']';
  // The nesting sits in three places: a message's content, a field the chat API does not define,
  // and a run's input. No node is registered, so the refusal cannot depend on one.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/chat/completions", R"({"model":"qwen","messages":[{"role":"user","content":)" + deep + "}]}"},
           {"/v1/chat/completions", R"({"model":"qwen","messages":[],"extra":)" + deep + "}"},
           {"/v1/runs", R"({"node":"n1","input":{"x":)" + deep + "}}"}}) {
    SCOPED_TRACE(path);
    auto r = post(path, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(json::parse(r->body)["error"]["message"].get<std::string>().find("nests deeper"), std::string::npos);
  }
  // A parser that recursed once per level could exhaust the stack and end the process, so a later
  // request has to succeed too.
  auto h = http_->Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST_F(HttpApiTest, TunnelRelaysTheClientsJSONAsWritten) {
  start(catalogConfig(""));
  SimNode& n = registered("token-one", "n1");
  // The body is picked so that parsing and dumping it again would show: uneven spacing, "messages"
  // ahead of "model", 1e0 beside 1.0, and "reasoning" ahead of "answer" in the schema, where order
  // can matter to a model server.
  const std::string body =
      R"({"messages": [{"role": "user", "content": "hi"}], "model": "qwen", "temperature": 1.0, "top_p": 1e0,)"
      R"( "response_format": {"type": "json_schema", "json_schema": {"schema": {"properties": {"reasoning": {}, "answer": {}}}}}})";
  auto r = post("/v1/chat/completions", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(n.Tunnels().size(), 1u);
  std::string expected = body;
  // The one permitted change is the model name, which the catalog maps from qwen to qwen-served.
  // The 6 is the length of "qwen" with its two quotes, and the first match is the model field.
  expected.replace(expected.find("\"qwen\""), 6, "\"qwen-served\"");
  EXPECT_EQ(n.Tunnels()[0].body(), expected);
}

TEST_F(HttpApiTest, CatalogTokenLimitsAreApplied) {
  // These limits belong to the qwen entry. With them, 4 is raised to 16, 100 stays, a missing
  // value becomes 256, and 100000 is refused because it exceeds the window of 4096.
  start(catalogConfig("", ", default_max_tokens: 256, min_max_tokens: 16, context_window_tokens: 4096"));
  SimNode& n = registered("token-one", "n1");
  struct Case {
    const char* name;
    std::string extra;
    int status;
    // In the refused row this is a filler; the loop moves on before comparing it.
    int64_t sent;  // max_tokens the model server gets
  };
  const std::vector<Case> cases = {
      {"absent: the default", "", 200, 256},
      {"below the minimum: raised", R"(, "max_tokens": 4)", 200, 16},
      {"in range: kept", R"(, "max_tokens": 100)", 200, 100},
      {"beyond the context window", R"(, "max_tokens": 100000)", 400, 0},
  };
  // Counts the accepted requests, so that back() below is known to be the tunnel of the current
  // row and not one left from the row before.
  size_t tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/v1/chat/completions", R"({"model":"qwen","messages":[{"role":"user","content":"x"}])" + c.extra + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) continue;
    // The increment inside the macro is fine, as gtest evaluates each argument once.
    ASSERT_EQ(n.Tunnels().size(), ++tunnels);
    EXPECT_EQ(json::parse(n.Tunnels().back().body())["max_tokens"], c.sent);
  }
}

TEST_F(HttpApiTest, ProtocolDetailsClientsRelyOn) {
  start(catalogConfig(", api_keys: [secret-key]"));
  registered("token-one", "n1");
  const httplib::Headers lowerBearer{{"Authorization", "bearer secret-key"}};
  // The scheme is case-insensitive.
  auto models = http_->Get("/v1/models", lowerBearer);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->status, 200);
  // The bound rules out a zero or other filler; clients read this field as Unix seconds.
  EXPECT_GT(json::parse(models->body)["data"][0]["created"].get<int64_t>(), 1700000000);
  // One model, as client.models.retrieve asks for it.
  auto one = http_->Get("/v1/models/qwen", lowerBearer);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(json::parse(one->body)["id"], "qwen");
  auto none = http_->Get("/v1/models/nope", lowerBearer);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  // A wrong method is 405 with the methods the path has.
  auto wrong = http_->Delete("/v1/models", lowerBearer);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->get_header_value("Allow"), "GET, HEAD");
  // HEAD is answered as GET without the body (health checks send it), and the
  // kept-alive connection carries the next request cleanly.
  {
    // A client of its own, because the checks below need several requests to follow each other on
    // one kept-alive connection.
    httplib::Client kept("127.0.0.1", edge_->HttpPort());
    kept.set_keep_alive(true);
    auto get = kept.Get("/v1/models", lowerBearer);
    auto head = kept.Head("/v1/models", lowerBearer);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // HEAD must announce the length GET would have, yet send no bytes. Stray body bytes would be
    // read as the start of the next response and break the /healthz request that follows, which
    // also shows that /healthz needs no key.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size()));
    auto again = kept.Get("/healthz");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // HEAD stands in only for GET. This path has just POST, so HEAD is a wrong method here and
    // Allow does not list it.
    auto headPost = kept.Head("/v1/chat/completions", lowerBearer);
    ASSERT_TRUE(headPost);
    EXPECT_EQ(headPost->status, 405);
    EXPECT_EQ(headPost->get_header_value("Allow"), "POST");
  }
  // A cancel without a body is answered at once.
  auto run = post("/v1/runs", R"({"node":"n1","adapter":"shell","input":{"hold":true},"background":true})", lowerBearer);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 202) << run->body;
  const std::string id = json::parse(run->body)["run_id"];
  auto cancel = http_->Post("/v1/runs/" + id + "/cancel", lowerBearer, "", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200) << cancel->body;
  // The status says the cancel went out, not that the run has ended.
  EXPECT_EQ(json::parse(cancel->body)["status"], "cancel_sent");
}

TEST_F(HttpApiTest, FieldARunProviderCannotHonourIsTheRequestsFault) {
  start(catalogConfig(""));
  SimNode& n = registered("token-one", "n1");
  // The helper model is served by the shell provider of type cli, so this chat request would have
  // to become a run, which has no way to return two choices.
  auto r = post("/v1/chat/completions", R"({"model":"helper","n":2,"messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(json::parse(r->body)["error"]["type"], "invalid_request_error");
  EXPECT_EQ(json::parse(r->body)["error"]["message"], "n greater than 1 is not supported by run providers (kind cli)");
  // The refusal comes before anything is sent to the node, so no run was started.
  EXPECT_TRUE(n.Runs().empty());
}

TEST_F(HttpApiTest, RunsAreReachableOnlyByTheKeyThatMadeThem) {
  start(catalogConfig(", api_keys: [key-a, key-b]"));
  registered("token-one", "n1");
  const httplib::Headers a{{"Authorization", "Bearer key-a"}};
  const httplib::Headers b{{"Authorization", "Bearer key-b"}};
  auto run = post("/v1/runs", R"({"node":"n1","adapter":"shell","input":{"hold":true},"background":true})", a);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 202);
  const std::string id = json::parse(run->body)["run_id"];
  // The answer is 404 and not 403, so the second key does not even learn that the run exists.
  auto other = http_->Post("/v1/runs/" + id + "/cancel", b, "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The owner cancels last: its 200 proves the run was still there, so the 404 above was about the
  // key and not about a missing run.
  auto own = http_->Post("/v1/runs/" + id + "/cancel", a, "{}", "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST_F(HttpApiTest, EventStreamIsRelayedAsItComesToAGzipAcceptingClient) {
  // Model servers built on common Python frameworks send the type with a
  // charset; clients accept gzip. Neither may hold the stream back.
  start(catalogConfig(""));
  SimNode& n = registered("token-one", "n1", /*hold=*/true);
  {
    // The node's own threads may use this field, hence its mutex. The block ends the lock before
    // any request is made.
    std::lock_guard lk(n.mu_);
    n.streamContentType = "text/event-stream; charset=utf-8";
  }
  std::promise<std::string> first;
  auto got = first.get_future();
  auto worker = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.body = R"({"model":"qwen","stream":true,"messages":[{"role":"user","content":"x"}]})";
    req.set_header("Content-Type", "application/json");
    req.set_header("Accept-Encoding", "gzip, deflate");
    // A promise can be set only once and a second set_value throws, while the receiver is called
    // for each piece of the stream.
    bool set = false;
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      if (!set) {
        set = true;
        first.set_value(std::string(data, len));
      }
      return true;
    };
    auto r = c.send(req);
    // Joins encoding and status into one string: "|200" means success with no Content-Encoding,
    // and "error" means the exchange failed.
    return r ? r->get_header_value("Content-Encoding") + "|" + std::to_string(r->status) : std::string("error");
  });
  // The first chunk arrives while the upstream is still generating.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_NE(got.get().find("chunk"), std::string::npos);
  // Released only after the first chunk was seen. Done earlier, a stream buffered to its end would
  // pass as well.
  n.Release();
  EXPECT_EQ(worker.get(), "|200");
}

TEST_F(HttpApiTest, QueuedRequestWhoseClientLeavesNeverGetsASlot) {
  start(catalogConfig(""));
  SimNode& n = registered("token-one", "n1", /*hold=*/true);
  // The only slot is taken.
  auto holder = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    return c.Post("/v1/chat/completions", R"({"model":"qwen","stream":true,"messages":[{"role":"user","content":"x"}]})",
                  "application/json");
  });
  // vllm-a has a capacity of 1. Without this wait the second client could arrive first and take
  // the slot instead of queueing.
  ASSERT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 1; }));
  {
    // A second client queues, then hangs up.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(edge_->HttpPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const std::string body = R"({"model":"qwen","messages":[{"role":"user","content":"x"}]})";
    // Content-Length matches the body exactly, so the edge has the complete request and queues it
    // rather than waiting for more bytes.
    const std::string req = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The request must be seen in the queue before the close, or the check for 0 below could pass
    // without it ever having queued.
    ASSERT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "queued") == 1; }));
    ::close(fd);
  }
  // It leaves the queue at once, not at its time-out (10 s).
  EXPECT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "queued") == 0; }, 3s));
  n.Release();
  auto h = holder.get();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // The slot may be given back slightly after the holder has its response, so the figure is
  // polled.
  EXPECT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 0; }));
  // The slot freed by the holder went to nobody: one tunnel in all.
  EXPECT_EQ(n.Tunnels().size(), 1u);
}

TEST_F(HttpApiTest, StopEndsOpenStreamsWithAnErrorAndDone) {
  // The node holds its stream and is never released, so the stream cannot end by itself; what
  // finishes it must come from Stop().
  start(catalogConfig(", drain_ms: 200"));
  registered("token-one", "n1", /*hold=*/true);
  std::promise<void> started;
  auto got = started.get_future();
  auto worker = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.body = R"({"model":"qwen","stream":true,"messages":[{"role":"user","content":"x"}]})";
    req.set_header("Content-Type", "application/json");
    std::string all;
    bool set = false;
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      // Only the worker touches this string while the stream runs; the test reads it through
      // worker.get(), so no lock is needed.
      all.append(data, len);
      if (!set) {
        set = true;
        started.set_value();
      }
      return true;
    };
    (void)c.send(req);
    return all;
  });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  // Stop is called only once a chunk has arrived, so a response is certainly open and the error
  // has to travel inside the stream, its status line being long sent.
  edge_->Stop();
  const std::string all = worker.get();
  EXPECT_NE(all.find("the edge is shutting down"), std::string::npos) << all;
  EXPECT_NE(all.find("data: [DONE]"), std::string::npos) << all;
}

TEST_F(HttpApiTest, ManyRunEventsArriveWholeWithTheirEnd) {
  start(catalogConfig(""));
  registered("token-one", "n1");
  constexpr int kDeltas = 50000;
  // The same run is asked for both ways: as server-sent events, and as one JSON object holding all
  // events.
  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "collected");
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(60, 0);
    auto r = c.Post("/v1/runs",
                    json{{"node", "n1"}, {"adapter", "shell"}, {"input", {{"deltas", kDeltas}}}, {"stream", stream}}.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    int deltas = 0;
    std::string last;
    if (stream) {
      size_t pos = 0;
      while ((pos = r->body.find("data: ", pos)) != std::string::npos) {
        const size_t end = r->body.find("\n\n", pos);
        // An event is "data: " (6 characters), JSON, then a blank line. With pos 0 and end 20, the
        // JSON is the 14 characters from 6. Every data line must parse, so a non-JSON end marker
        // would fail here.
        const json ev = json::parse(r->body.substr(pos + 6, end - pos - 6));
        if (ev["type"] == "delta") ++deltas;
        // Overwritten by each event, so after the loop it holds the type of the final one. That
        // must be "complete", which shows that no delta came after the end.
        last = ev["type"];
        pos = end;
      }
    } else {
      const json body = json::parse(r->body);
      for (const auto& ev : body["events"]) deltas += ev["type"] == "delta" ? 1 : 0;
      last = body["status"];
    }
    EXPECT_EQ(deltas, kDeltas);
    EXPECT_EQ(last, "complete");
  }
}

}  // namespace
}  // namespace orvex::edge
