// The edge daemon in one process over real sockets: node registration, the
// HTTP API, live reload and metrics, with simulated nodes.

#include "orvex/edge/edge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/node_sessions.h"
#include "orvex/node/registry.h"
#include "edge_fixture.h"
#include "sim_node.h"

namespace orvex::edge {
namespace {

// ---- Registration ----

TEST_F(EdgeTest, KnownTokenRegistersWithCompiledPayload) {
  // The answer carries what the file gives n1: its id, its alias, both providers as adapters in
  // file order, and the runtime settings.
  start(configText(2));
  SimNode& n = connect("token-one");
  auto r = n.WaitRegistered();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->accepted());
  EXPECT_EQ(r->node_id(), "n1");
  EXPECT_EQ(r->alias(), "box-one");
  ASSERT_EQ(r->config().adapters_size(), 2);
  EXPECT_EQ(r->config().adapters(0).name(), "vllm-a");
  EXPECT_EQ(r->config().runtime().concurrency(), 2);
  // The answer was read on the node's side of the link, so the edge's own registry is polled and
  // not taken to be up to date already.
  ASSERT_TRUE(WaitUntil([&] { return edge_->Registry()->Count() == 1; }));
  auto entry = edge_->Registry()->Resolve("box-one");
  ASSERT_TRUE(entry.ok());
  // The label comes from the configured index: index 0 gives node0, as index 1 gives node1 for n2.
  EXPECT_EQ((*entry)->DisplayLabel(), "node0");
}

// A refused node still gets an answer with the reason before its link is closed, and nothing is
// left in the registry.
TEST_F(EdgeTest, UnknownTokenIsRefusedAndClosed) {
  start(configText(2));
  SimNode& n = connect("wrong-token");
  auto r = n.WaitRegistered();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->accepted());
  EXPECT_EQ(r->reason(), "unknown token");
  EXPECT_TRUE(n.WaitClosed());
  EXPECT_EQ(edge_->Registry()->Count(), 0);
}

TEST_F(EdgeTest, LinkWithoutRegisterRequestIsClosedAfterTheDeadline) {
  // The deadline is cut from 5000 ms to 200 ms, so the silent link is closed quickly.
  start(configText(2, 4, 5000, 8, /*registrationMS=*/200));
  nodes_.push_back(std::make_unique<SimNode>());
  SimNode& n = *nodes_.back();
  ASSERT_TRUE(n.Dial(edge_->NodePort(), /*sendRegister=*/false, ""));
  EXPECT_TRUE(n.WaitClosed());
  // A zero wait looks at what has already come in: the link was closed without a registration
  // answer.
  EXPECT_FALSE(n.WaitRegistered(0ms).has_value());
}

// A well-formed message of another kind, here a run event, ends the link as silence does, and no
// node is registered.
TEST_F(EdgeTest, OtherFirstMessageClosesTheLink) {
  start(configText(2));
  nodes_.push_back(std::make_unique<SimNode>());
  SimNode& n = *nodes_.back();
  ASSERT_TRUE(n.Dial(edge_->NodePort(), false, ""));
  orvex::RunEvent ev;
  ev.set_run_id("x");
  ev.set_type("started");
  (void)n.Client().Send(ev);
  EXPECT_TRUE(n.WaitClosed());
  EXPECT_EQ(edge_->Registry()->Count(), 0);
}

// Both links use the same token, so both are node n1. The newer one wins and the edge closes the
// older.
TEST_F(EdgeTest, SecondLinkOfANodeReplacesTheFirst) {
  start(configText(2));
  SimNode& first = registered("token-one", "n1");
  SimNode& second = connect("token-one");
  auto r = second.WaitRegistered();
  ASSERT_TRUE(r && r->accepted());
  EXPECT_TRUE(first.WaitClosed());
  // The old link's end leaves the new registration alone.
  ASSERT_TRUE(WaitUntil([&] { return edge_->Registry()->Count() == 1; }));
  // A count of one does not tell which link is registered. The run does: it has to arrive on the
  // second link and leave the first without one.
  auto res = chat("helper");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(second.Runs().size(), 1u);
  EXPECT_TRUE(first.Runs().empty());
}

// Every configured node is listed with its state: an offline one too (in
// /v1/nodes, /v1/nodes/{ref} and /metrics), a run to it is 503 (a node the
// file does not name stays 404), and its coming back, leaving again and
// being replaced show in its state and counts.
TEST_F(EdgeTest, OfflineNodesAreListedWithTheirState) {
  start(configText(2));
  registered("token-one", "n1");
  // ref may be an id, an alias or a label. A failed request gives null, and with parse exceptions
  // turned off a body that is not JSON gives a discarded value, so both show up as failed
  // comparisons and not as an exception.
  auto node = [&](const std::string& ref) {
    auto r = http_->Get("/v1/nodes/" + ref);
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  };
  // A failed request gives an empty text, in which the checks for a line then fail.
  auto metrics = [&] {
    auto r = http_->Get("/metrics");
    return r ? r->body : std::string();
  };
  // The newline pins the end of the value: a search for a line ending in "} 1" must not be
  // satisfied by one ending in "} 10".
  auto has = [](const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; };
  // The run names its node directly, so the connected n1 cannot serve it in place of n2.
  auto runOn = [&](const std::string& ref) {
    json body{{"node", ref}, {"adapter", "shell"}, {"target", "helper-profile"}, {"prompt", "hi"}};
    return http_->Post("/v1/runs", body.dump(), "application/json");
  };

  auto list = json::parse(http_->Get("/v1/nodes")->body)["nodes"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["node_id"], "n1");
  EXPECT_EQ(list[0]["state"], "connected");
  EXPECT_EQ(list[0]["connected"], true);
  EXPECT_EQ(list[0]["offline_since"], nullptr);
  EXPECT_EQ(list[0]["registrations"], 1);
  EXPECT_EQ(list[1]["node_id"], "n2");
  EXPECT_EQ(list[1]["state"], "offline");
  EXPECT_EQ(list[1]["connected"], false);
  EXPECT_EQ(list[1]["lifecycle_state"], "offline");
  EXPECT_EQ(list[1]["label"], "node1");
  // n2 has not connected yet but already has a time since when it is offline. The empty reason and
  // the zero registrations tell this case from a node that was there and left.
  EXPECT_GT(list[1]["offline_since"].get<int64_t>(), 0);
  EXPECT_EQ(list[1]["last_disconnect_reason"], "");
  EXPECT_EQ(list[1]["registrations"], 0);
  EXPECT_EQ(list[1]["providers"], json::array());
  // The single-node route gives the same object as the entry in the list, and the next line finds
  // the same node by its label.
  EXPECT_EQ(node("n2"), list[1]);
  EXPECT_EQ(node("node1")["node_id"], "n2");
  std::string m = metrics();
  EXPECT_TRUE(has(m, "orvex_node_connected{node=\"n1\"} 1")) << m;
  EXPECT_TRUE(has(m, "orvex_node_connected{node=\"n2\"} 0")) << m;
  EXPECT_TRUE(has(m, fmt::format("orvex_node_offline_since_seconds{{node=\"n2\"}} {}", list[1]["offline_since"].get<int64_t>())));
  // A connected node has no offline-since series at all, so n1's is checked for absence and not
  // for a zero.
  EXPECT_EQ(m.find("orvex_node_offline_since_seconds{node=\"n1\"}"), std::string::npos);
  EXPECT_TRUE(has(m, "orvex_node_accepted_registrations_total{node=\"n1\"} 1")) << m;

  auto offline = runOn("n2");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 503) << offline->body;
  EXPECT_EQ(json::parse(offline->body)["error"]["message"], "node \"n2\" is offline");
  auto unknown = runOn("nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;
  auto missing = http_->Get("/v1/nodes/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // n2 comes: connected, counted, runs reach it.
  SimNode& two = registered("token-two", "n2");
  json back = node("n2");
  EXPECT_EQ(back["state"], "connected");
  EXPECT_EQ(back["offline_since"], nullptr);
  EXPECT_EQ(back["registrations"], 1);
  EXPECT_TRUE(has(metrics(), "orvex_node_connected{node=\"n2\"} 1"));
  auto served = runOn("n2");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;

  // n2 leaves: offline again, with the reason its link ended.
  (void)two.Client().Close();
  // The edge learns of the closed link on its own threads, so the state is polled before the
  // details are read.
  ASSERT_TRUE(WaitUntil([&] { return node("n2")["state"] == "offline"; }));
  json gone = node("n2");
  EXPECT_EQ(gone["last_disconnect_reason"], "remote_closed");
  // For a node that has left, the offline time is the time its last link ended.
  EXPECT_EQ(gone["offline_since"], gone["last_disconnect_at"]);
  // Disconnects are counted in an object keyed by reason. The outer parentheses keep the comma
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(gone["disconnects"], (json{{"remote_closed", 1}}));
  m = metrics();
  EXPECT_TRUE(has(m, "orvex_node_connected{node=\"n2\"} 0")) << m;
  EXPECT_TRUE(has(m, "orvex_node_disconnects_total{node=\"n2\",reason=\"remote_closed\"} 1")) << m;
  auto again = runOn("n2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 503) << again->body;

  // A second link of n1 replaces its first: still connected, one replacement.
  SimNode& second = connect("token-one");
  auto r = second.WaitRegistered();
  ASSERT_TRUE(r && r->accepted());
  // The edge ends the first link itself, so the reason is local_close and not remote_closed. The
  // key is absent until that link's end has been counted, hence the default of 0. Waiting for it
  // makes sure the checks below see the state after the old link is gone.
  ASSERT_TRUE(WaitUntil([&] { return node("n1")["disconnects"].value("local_close", 0) == 1; }));
  json n1 = node("n1");
  EXPECT_EQ(n1["state"], "connected");
  // One registration for each of the two links, while the replacement is counted once.
  EXPECT_EQ(n1["registrations"], 2);
  EXPECT_EQ(n1["replacements"], 1);
  EXPECT_EQ(n1["offline_since"], nullptr);
  EXPECT_TRUE(has(metrics(), "orvex_node_replacements_total{node=\"n1\"} 1"));
}

// With a limit of one link, n1 takes the only place. The token of n2 is a known one, so the
// refusal is for the number of links alone.
TEST_F(EdgeTest, LinksBeyondTheLimitAreRefused) {
  start(configText(2, 4, 5000, /*maxLinks=*/1));
  registered("token-one", "n1");
  SimNode& n = connect("token-two");
  auto r = n.WaitRegistered();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->accepted());
  EXPECT_EQ(r->reason(), "too many node links");
  EXPECT_TRUE(n.WaitClosed());
}

// ---- HTTP API ----

TEST_F(EdgeTest, HealthModelsNodesAndCapabilities) {
  start(configText(2));
  registered("token-one", "n1");
  auto h = http_->Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(json::parse(h->body)["status"], "ok");

  auto m = http_->Get("/v1/models");
  ASSERT_TRUE(m);
  auto models = json::parse(m->body);
  EXPECT_EQ(models["object"], "list");
  // Both entries of the model catalog are listed, in file order.
  ASSERT_EQ(models["data"].size(), 2u);
  EXPECT_EQ(models["data"][0]["id"], "qwen");

  auto nodes = json::parse(http_->Get("/v1/nodes")->body)["nodes"];
  ASSERT_EQ(nodes.size(), 2u);  // n2 is configured, offline
  EXPECT_EQ(nodes[0]["node_id"], "n1");
  EXPECT_EQ(nodes[0]["providers"].size(), 2u);
  // This is the cap passed to configText, which shows the file's value reaching the HTTP view.
  EXPECT_EQ(nodes[0]["providers"][0]["capacity"], 2);
  EXPECT_EQ(nodes[1]["node_id"], "n2");
  EXPECT_EQ(nodes[1]["state"], "offline");

  // The alias finds the node too, and the answer names it by its id.
  auto one = http_->Get("/v1/nodes/box-one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(json::parse(one->body)["node_id"], "n1");
  auto missing = http_->Get("/v1/nodes/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"]["message"], "node \"nope\" not found");

  auto caps = json::parse(http_->Get("/v1/capabilities")->body)["capabilities"];
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0]["kind"], "run");

  auto usage = http_->Get("/v1/nodes/n1/usage?adapter=cli&target=codex");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 200) << usage->body;
  EXPECT_EQ(json::parse(usage->body)["usage_status"]["raw_output"], "usage ok");
}

// The catalog maps helper to shell, a cli provider, so the chat request reaches the node as a run
// and the edge builds the completion from the run's output.
TEST_F(EdgeTest, ChatCompletionOnTheRunPath) {
  start(configText(2));
  SimNode& n = registered("token-one", "n1");
  auto res = chat("helper");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = json::parse(res->body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "helper");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "echo: hi there");
  EXPECT_EQ(body["usage"]["total_tokens"], 8);
  ASSERT_EQ(n.Runs().size(), 1u);
  // The client sees its own model name, helper, in the answer, while the node gets the provider id
  // as adapter and the provider's name for the model, helper-profile, as target.
  EXPECT_EQ(n.Runs()[0].adapter(), "shell");
  EXPECT_EQ(n.Runs()[0].target(), "helper-profile");

  // The client collects the whole event stream into one body, so the chunks and the closing [DONE]
  // are looked for as text.
  auto streamed = chat("helper", true);
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->status, 200);
  EXPECT_NE(streamed->body.find("\"object\":\"chat.completion.chunk\""), std::string::npos);
  EXPECT_NE(streamed->body.find("echo: hi there"), std::string::npos);
  EXPECT_NE(streamed->body.find("data: [DONE]"), std::string::npos);
  // Read without polling, unlike on the tunnel path: a run has given its slot back by the time its
  // response is complete.
  EXPECT_EQ(providerFigure("n1", "shell", "in_flight"), 0);
}

// A run whose node reports no usage is answered without usage (unknown is
// not zero): no usage object in the whole completion nor in the stream.
TEST_F(EdgeTest, ChatCompletionWithoutReportedUsageHasNone) {
  // The node is built by hand here because connect dials at once, and reportUsage has to be set
  // before the link exists.
  start(configText(2));
  nodes_.push_back(std::make_unique<SimNode>());
  SimNode& n = *nodes_.back();
  n.reportUsage = false;
  ASSERT_TRUE(n.Dial(edge_->NodePort(), true, "token-one"));
  ASSERT_TRUE(WaitUntil([&] { return edge_->Service()->ResolveNode("n1").ok(); }));
  auto res = chat("helper");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = json::parse(res->body);
  EXPECT_EQ(body["choices"][0]["message"]["content"], "echo: hi there");
  EXPECT_FALSE(body.contains("usage")) << res->body;
  auto streamed = chat("helper", true);
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->status, 200);
  // The finish reason shows that the stream ran to its normal end, so the missing usage is not the
  // result of a stream cut short.
  EXPECT_NE(streamed->body.find("\"finish_reason\":\"stop\""), std::string::npos) << streamed->body;
  // The bare word is looked for, so a usage field holding null would fail this as well.
  EXPECT_EQ(streamed->body.find("usage"), std::string::npos) << streamed->body;
}

// The catalog maps qwen to vllm-a, a vllm provider, so the request is relayed through a tunnel as
// an HTTP request and the upstream's own answer comes back.
TEST_F(EdgeTest, ChatCompletionOnTheTunnelPathRewritesTheModel) {
  start(configText(2));
  SimNode& n = registered("token-one", "n1");
  auto res = chat("qwen");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // A header set by the upstream side passes through to the client.
  EXPECT_EQ(res->get_header_value("X-Upstream"), "sim");
  EXPECT_NE(res->body.find("{\"chunk\":1}"), std::string::npos);
  EXPECT_NE(res->body.find("\"chunk\":2"), std::string::npos);
  const auto tunnels = n.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  const auto& t = tunnels[0];
  EXPECT_EQ(t.path(), "/v1/chat/completions");
  EXPECT_EQ(t.method(), "POST");
  // The client asked for qwen. The upstream knows the model as qwen-served, so the edge has to
  // replace the name in the relayed body.
  EXPECT_EQ(json::parse(t.body())["model"], "qwen-served");
  // The slot is given back apart from the client's reading of the response, so the figure is
  // polled.
  EXPECT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 0; }));
}

TEST_F(EdgeTest, StreamIsRelayedBeforeTheUpstreamEnds) {
  start(configText(2));
  // A held tunnel sends its first chunk and then stays open until Release, which gives the test
  // time to look at the edge in the middle of a stream.
  SimNode& n = registered("token-one", "n1", /*hold=*/true);
  std::promise<std::string> firstChunk;
  auto got = firstChunk.get_future();
  bool set = false;
  std::string all;
  // send returns only when the stream is over, which is after Release, so it runs on a thread of
  // its own while the test goes on.
  auto worker = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.body = json{{"model", "qwen"}, {"stream", true}, {"messages", json::array()}}.dump();
    req.set_header("Content-Type", "application/json");
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      all.append(data, len);
      // The receiver is called for each piece of the body, and setting a promise a second time
      // throws, so only the first piece is handed over.
      if (!set) {
        set = true;
        firstChunk.set_value(std::string(data, len));
      }
      return true;
    };
    auto r = c.send(req);
    return r ? r->status : -1;
  });
  // A bounded wait turns a chunk that does not come into a test failure, where a plain get would
  // block.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_NE(got.get().find("chunk"), std::string::npos);
  // The upstream is still open: the tunnel holds its slot.
  EXPECT_EQ(providerFigure("n1", "vllm-a", "in_flight"), 1);
  // Must come before worker.get(): the request ends only once the held tunnel is let go.
  n.Release();
  EXPECT_EQ(worker.get(), 200);
  EXPECT_NE(all.find("\"chunk\":2"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 0; }));
}

// The node holds its tunnel and is not released here, so the upstream does not end by itself. The
// slot can come free only because the edge notices that the client has gone.
TEST_F(EdgeTest, ClientDisconnectFreesTheSlot) {
  start(configText(2));
  registered("token-one", "n1", /*hold=*/true);
  std::atomic<bool> gotData{false};
  auto worker = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.body = json{{"model", "qwen"}, {"stream", true}, {"messages", json::array()}}.dump();
    req.set_header("Content-Type", "application/json");
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
      gotData = true;
      return false;  // hang up after the first chunk
    };
    (void)c.send(req);
  });
  worker.get();
  EXPECT_TRUE(gotData.load());
  EXPECT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 0; }));
}

TEST_F(EdgeTest, RequestErrorsMapToStatuses) {
  // One slot, a queue of one and a 300 ms wait make each limit reachable with one or two requests.
  start(configText(1, /*maxQueue=*/1, /*queueTimeoutMS=*/300));
  // No node connected yet: no eligible provider.
  auto none = chat("qwen");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  // Without an eligible provider the error has the same shape as the others: an error object with
  // a message.
  EXPECT_TRUE(json::parse(none->body)["error"]["message"].is_string());

  SimNode& n = registered("token-one", "n1", /*hold=*/true);
  struct bad {
    const char* name;
    std::string body;
    int status;
  };
  // A body that cannot be read as a request is 400, and a model missing from the catalog is 404.
  // The last body is 33554433 bytes, one more than 32 MiB (33554432). It is all spaces and so not
  // JSON either, which means that 413 in place of 400 shows the size being judged first.
  for (const auto& c : std::vector<bad>{{"not json", "{", 400},
                                        {"no model", R"({"messages":[]})", 400},
                                        {"unknown model", R"({"model":"nope","messages":[]})", 404},
                                        {"body over 32 MiB", std::string((32u << 20) + 1, ' '), 413}}) {
    SCOPED_TRACE(c.name);
    auto r = http_->Post("/v1/chat/completions", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto e = json::parse(r->body)["error"];
    EXPECT_TRUE(e["message"].is_string());
    EXPECT_TRUE(e["type"].is_string());
  }

  // One request holds the only slot; the next waits past its time-out.
  auto holder = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    return c.Post("/v1/chat/completions", R"({"model":"qwen","messages":[],"stream":true})", "application/json");
  });
  // Without this wait the chat below could take the slot before the holder does, and it would not
  // be queued.
  ASSERT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 1; }));
  // The holder keeps the slot until Release, so this request waits out its 300 ms in the queue and
  // gets 503.
  auto timedOut = chat("qwen");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->status, 503);
  EXPECT_NE(json::parse(timedOut->body)["error"]["message"].get<std::string>().find("queue timeout"),
            std::string::npos);

  // A queue of one: the first waiter fills it, the second is refused.
  auto waiter = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    return c.Post("/v1/chat/completions", R"({"model":"qwen","messages":[]})", "application/json");
  });
  // The waiter stays queued for 300 ms at most, so the next request is sent as soon as the waiter
  // is seen in the queue.
  ASSERT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "queued") == 1; }));
  auto full = chat("qwen");
  ASSERT_TRUE(full);
  // A full queue is refused at once with 429 and a hint when to retry, unlike the 503 for a
  // request that waited in vain.
  EXPECT_EQ(full->status, 429);
  EXPECT_EQ(full->get_header_value("Retry-After"), "1");
  // The holder's stream ends only after this, so it comes before both get calls.
  n.Release();
  auto h = holder.get();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  auto w = waiter.get();
  ASSERT_TRUE(w);
  // Timing decides here: if the slot comes free within the waiter's 300 ms it is served with 200,
  // otherwise it times out with 503. Both are right.
  EXPECT_TRUE(w->status == 200 || w->status == 503) << w->status;
}

TEST_F(EdgeTest, RunsSubmitStreamAndCancel) {
  start(configText(2));
  SimNode& n = registered("token-one", "n1");
  // Without stream the response is sent after the run has ended and holds its status, output and
  // dispatch details in one object.
  auto r = http_->Post("/v1/runs", R"({"node":"n1","adapter":"cli","target":"codex","prompt":"do it"})",
                       "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto body = json::parse(r->body);
  EXPECT_EQ(body["status"], "complete");
  EXPECT_EQ(body["output"], "echo: do it");
  EXPECT_EQ(body["dispatch"]["node_id"], "n1");

  auto s = http_->Post("/v1/runs", R"({"node":"n1","adapter":"cli","target":"codex","prompt":"x","stream":true})",
                       "application/json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  // With stream the run's events are sent as server-sent events, and the body holds the one of
  // type complete.
  EXPECT_EQ(s->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_NE(s->body.find("\"type\":\"complete\""), std::string::npos);

  // No run with this id was submitted here. The edge passes the cancel on to the node named in the
  // body, and the checks below look at what arrived there.
  auto c = http_->Post("/v1/runs/run-9/cancel", R"({"node":"n1","adapter":"cli"})", "application/json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200) << c->body;
  // The node takes in the cancel on its own side of the link, so its arrival is polled and not
  // read off the HTTP answer.
  ASSERT_TRUE(WaitUntil([&] { return !n.Cancels().empty(); }));
  EXPECT_EQ(n.Cancels()[0].run_id(), "run-9");
  EXPECT_EQ(n.Cancels()[0].action(), orvex::CANCEL_ACTION_CANCEL_RUN);

  // A node given as a number is a malformed request and is 400, not a node that cannot be found,
  // which would be 404.
  auto bad = http_->Post("/v1/runs", R"({"node":5})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(EdgeTest, EdgeCommands) {
  start(configText(2));
  registered("token-one", "n1");
  // health.check needs no target. The response and the events come back together in one body, the
  // completed event last.
  auto r = http_->Post("/v1/edge/commands", R"({"command_id":"c1","operation":"health.check"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto body = json::parse(r->body);
  EXPECT_EQ(body["response"]["status"], "completed");
  EXPECT_EQ(body["response"]["edge_id"], "test-edge");
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][1]["phase"], "completed");

  // agent.command is carried out for the node named by target_selector, and what it reports comes
  // back in the summary text.
  auto caps = http_->Post("/v1/edge/commands",
                          R"({"operation":"agent.command","target_selector":"n1","parameters":{"command":"capabilities"}})",
                          "application/json");
  ASSERT_TRUE(caps);
  EXPECT_NE(json::parse(caps->body)["response"]["summary"].get<std::string>().find("caps=cli,codex"),
            std::string::npos);

  // An operation that needs a target is refused with 400 when none is given, and the message names
  // the operation.
  auto missing = http_->Post("/v1/edge/commands", R"({"operation":"agent.status"})", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body)["error"]["message"], "target_selector is required for agent.status");
}

TEST_F(EdgeTest, APIKeysGuardEverythingButHealth) {
  // The file holds a reference to this variable and not the key itself. start hands the process
  // environment to the loader, so the variable has to be set before that.
  setenv("ORVEX_EDGE_TEST_KEY", "secret-key", 1);
  start(configText(2, 4, 5000, 8, 5000, R"(, api_keys: ["${ORVEX_EDGE_TEST_KEY}"])"));
  // Health is answered without a key, but tells the nodes only to a caller
  // with one.
  auto h = http_->Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // Compared as a whole object, so any extra field shown to a caller without a key fails the test.
  EXPECT_EQ(json::parse(h->body), json({{"status", "ok"}}));
  auto keyed = http_->Get("/healthz", {{"Authorization", "Bearer secret-key"}});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->status, 200);
  EXPECT_TRUE(json::parse(keyed->body).contains("nodes")) << keyed->body;
  // Three ways to fail: no header, a wrong key, and the right key without the Bearer scheme.
  for (const auto& headers : std::vector<httplib::Headers>{{}, {{"Authorization", "Bearer wrong"}}, {{"Authorization", "secret-key"}}}) {
    auto r = http_->Get("/v1/models", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(json::parse(r->body)["error"]["type"], "authentication_error");
  }
  auto ok = http_->Get("/v1/models", {{"Authorization", "Bearer secret-key"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// Parses "name{labels} value" lines into a map keyed by "name{labels}".
std::map<std::string, double> parseMetrics(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with # are the help and type lines of the metrics text and carry no value.
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because a label may hold spaces itself: in name{route="POST
    // /v1/chat/completions"} 1 the first space lies inside the label, and a split there would cut
    // the key in two and leave no number to parse.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST_F(EdgeTest, MetricsMatchTheSnapshot) {
  start(configText(3));
  registered("token-one", "n1");
  auto c = chat("qwen");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->status, 200);
  // A request is counted once its response has gone out, which may be just
  // after the client has read it.
  std::map<std::string, double> m;
  const std::string chatCount = "orvex_http_requests_total{route=\"POST /v1/chat/completions\",status=\"200\"}";
  // m keeps the text of the last poll, so the metric checks below all read one snapshot. A series
  // that is not there yet reads as 0 and keeps the loop going.
  ASSERT_TRUE(WaitUntil([&] {
    auto res = http_->Get("/metrics");
    if (!res || res->status != 200) return false;
    m = parseMetrics(res->body);
    return m[chatCount] == 1;
  }));
  // The same figure is read from /metrics and from /v1/nodes, so the two views have to agree on
  // the capacity.
  EXPECT_EQ(m["orvex_provider_capacity{node=\"n1\",provider=\"vllm-a\",model=\"qwen-served\"}"],
            providerFigure("n1", "vllm-a", "capacity"));
  EXPECT_EQ(m["orvex_provider_in_flight{node=\"n1\",provider=\"vllm-a\",model=\"qwen-served\"}"], 0);
  EXPECT_EQ(m["orvex_connected_nodes"], 1);
  EXPECT_EQ(m["orvex_queue_outcomes_total{reason=\"dispatched\"}"], 1);
  EXPECT_EQ(m["orvex_http_requests_total{route=\"POST /v1/chat/completions\",status=\"200\"}"], 1);
  EXPECT_EQ(m["orvex_http_request_duration_seconds_count{route=\"POST /v1/chat/completions\"}"], 1);
  EXPECT_EQ(m["orvex_node_registrations_total{result=\"accepted\"}"], 1);
  // count asks whether the series exists, whatever its value. Reading it with [] would insert a
  // zero and hide its absence.
  EXPECT_EQ(m.count("orvex_bus_dropped_events_total{kind=\"run\"}"), 1u);
  // The completion's lease: granted once and released once, by the tunnel's
  // end (a non-streamed answer is read to its END frame before it is sent),
  // never as a closed tunnel: the lease is gone before the reader sees END.
  EXPECT_EQ(m["orvex_lease_grants_total"], 1);
  // Releases are split by reason, so they are summed over all reasons. Live plus released must
  // equal the one lease granted: here 0 + 1 = 1.
  double released = 0;
  for (const auto& [k, v] : m) {
    if (k.starts_with("orvex_lease_releases_total{")) released += v;
  }
  EXPECT_EQ(m["orvex_leases_live"] + released, 1);
  EXPECT_EQ(m["orvex_leases_live"], 0);
  EXPECT_EQ(m["orvex_lease_releases_total{reason=\"tunnel-PROVIDER_TUNNEL_FRAME_KIND_END\"}"], 1);
  // Checked with count, as the series must be absent and not just zero.
  EXPECT_EQ(m.count("orvex_lease_releases_total{reason=\"tunnel-closed\"}"), 0u);
}

TEST_F(EdgeTest, StatusPageIsServed) {
  start(configText(2));
  auto r = http_->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The page names the route from which its script fetches the nodes.
  EXPECT_NE(r->body.find("/v1/nodes"), std::string::npos);
  // Only the page's own script and style run, and no other site may frame it
  // (the browser tests below show the page still works under the policy).
  const std::string csp = r->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'; script-src 'sha256-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Runs a program in its own process group with stdout and stderr captured;
// the group is killed when it outlives limit, and always at the end (a
// browser leaves helper processes behind otherwise).
struct ProgramRun {
  int code = -1;  // -1: killed or did not exit in time
  std::string out, err;
};
// Forks, sends the child's output to two files and polls for its end until limit. Files rather
// than pipes mean that a talkative child cannot block on a full pipe while the parent just waits.
// args is taken by value because execv wants pointers to writable characters.
ProgramRun runProgram(std::vector<std::string> args, std::chrono::seconds limit) {
  // Built before the fork, so parent and child use the same paths; getpid in the child would give
  // another number.
  const std::string base = fmt::format("/tmp/orvex-edge-test-prog-{}", getpid());
  const std::string outPath = base + ".out", errPath = base + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    // Makes the child the leader of a new group whose id is its pid. The kill of -pid below aims
    // at that group, which also holds the helpers the program starts.
    setpgid(0, 0);
    FILE* o = std::fopen(outPath.c_str(), "w");
    FILE* e = std::fopen(errPath.c_str(), "w");
    // _exit skips the exit handlers and buffered output the child inherited from the test process,
    // which would otherwise run or be written twice.
    if (o == nullptr || e == nullptr) _exit(126);
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    // The pointers refer to the strings in args, which live until execv replaces the process
    // image. execv needs the closing null to find the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails, since a successful call does not return. The code 127 then
    // tells this from the 126 for output files that could not be opened.
    _exit(127);
  }
  ProgramRun r;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has ended. That
  // call also reaps the child, so it must not be waited for again when exited is true.
  const bool exited = static_cast<bool>(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit));
  // Sent after a normal exit too, because the group outlives its leader while helper processes are
  // left in it.
  kill(-pid, SIGKILL);
  // A child that ran past the limit has just been killed and still has to be reaped, or it would
  // stay behind as a zombie.
  if (!exited) waitpid(pid, &status, 0);
  // exited is tested as well, so a child that ends by itself between the last poll and the kill
  // still counts as too late and keeps -1. Death by a signal leaves -1 too.
  if (exited && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Read after the program has ended and its group has been killed, and before the files are
  // removed.
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

constexpr const char* kBrowser = "/usr/bin/chromium";

// Loads the status page in a headless browser and returns the page's DOM
// once its script has run (out) and the browser's log (err).
ProgramRun renderStatusPage(uint16_t httpPort) {
  // An array and not a pointer to a literal, because mkdtemp writes the real name over the X
  // characters. Each call gets a new, empty profile, so no state is carried over from an earlier
  // browser run.
  char profileDir[] = "/tmp/orvex-edge-test-browser-XXXXXX";
  // The default result has code -1, so the caller's check for code 0 fails.
  if (mkdtemp(profileDir) == nullptr) return {};
  // The virtual time budget gives the page's script up to 5000 ms of the browser's own clock to
  // fetch and draw before --dump-dom prints the DOM to stdout. Logging to stderr is what puts the
  // console lines into err. The 60 s limit is real time and covers a browser that hangs.
  auto run = runProgram({kBrowser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         std::string("--user-data-dir=") + profileDir, "--enable-logging=stderr", "--v=0",
                         "--virtual-time-budget=5000", "--dump-dom", fmt::format("http://127.0.0.1:{}/", httpPort)},
                        60s);
  // runProgram has killed the browser's process group by now, so the profile is no longer in use
  // when it is removed.
  std::filesystem::remove_all(profileDir);
  return run;
}

// The browser logs every console message and uncaught exception as a CONSOLE line.
void expectNoConsoleMessages(const ProgramRun& run) {
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    // EXPECT and not ASSERT, so each offending line is reported and not just the first.
    EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;
  }
}

// The status page in a real browser: it loads, its script fills in the
// connected nodes from /v1/nodes, and no script error is logged.
TEST_F(EdgeTest, StatusPageRendersTheNodesInABrowser) {
  // A machine without the browser skips the test and does not fail it.
  if (access(kBrowser, X_OK) != 0) GTEST_SKIP() << "no " << kBrowser << " (scripts/install-deps.sh installs it)";
  start(configText(2));
  registered("token-one", "n1");
  registered("token-two", "n2");
  const auto run = renderStatusPage(edge_->HttpPort());
  ASSERT_EQ(run.code, 0) << run.err;
  // The node ids, alias and provider are from the configuration, so finding them in the DOM shows
  // that the script drew the fetched data. The status text beginning with "updated" shows that it
  // got to the end of an update.
  for (const char* id : {"data-node-id=\"n1\"", "data-node-id=\"n2\"", "box-one", "vllm-a", "id=\"status\">updated"}) {
    EXPECT_NE(run.out.find(id), std::string::npos) << id << " not on the page:\n" << run.out;
  }
  expectNoConsoleMessages(run);
}

// A configured node that is offline is drawn as such, with since when, next
// to the connected one.
TEST_F(EdgeTest, StatusPageShowsOfflineNodes) {
  if (access(kBrowser, X_OK) != 0) GTEST_SKIP() << "no " << kBrowser << " (scripts/install-deps.sh installs it)";
  start(configText(2));
  registered("token-one", "n1");
  const auto run = renderStatusPage(edge_->HttpPort());
  ASSERT_EQ(run.code, 0) << run.err;
  // The state is looked for next to the id within one element, so a state drawn on the wrong node
  // does not pass. The summary counts both configured nodes but just one as connected.
  for (const char* text : {"data-node-id=\"n1\" data-state=\"connected\"", "data-node-id=\"n2\" data-state=\"offline\"",
                           "offline since ", "registrations 0, replacements 0", "2 node(s), 1 connected"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " not on the page:\n" << run.out;
  }
  expectNoConsoleMessages(run);
}

// ---- Reload ----

TEST_F(EdgeTest, RaisedCapacityLetsWaitingWorkThrough) {
  // With one slot and a held tunnel, the first request occupies the provider and the second has to
  // queue.
  start(configText(1));
  SimNode& n = registered("token-one", "n1", /*hold=*/true);
  auto holder = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    return c.Post("/v1/chat/completions", R"({"model":"qwen","messages":[],"stream":true})", "application/json");
  });
  // The holder must have the slot before the waiter is sent, or the two could swap places.
  ASSERT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 1; }));
  auto waiter = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", edge_->HttpPort());
    c.set_read_timeout(20, 0);
    return c.Post("/v1/chat/completions", R"({"model":"qwen","messages":[],"stream":true})", "application/json");
  });
  ASSERT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "queued") == 1; }));
  // Nothing is released before the reload, so the queued request can start only through the raise
  // from 1 to 2. It has to do so within its 5 s queue time-out, and in_flight then goes from 1 to
  // 2.
  writeFile(configText(2));
  ASSERT_TRUE(edge_->Reload().ok());
  EXPECT_TRUE(WaitUntil([&] { return providerFigure("n1", "vllm-a", "in_flight") == 2; }));
  EXPECT_EQ(providerFigure("n1", "vllm-a", "capacity"), 2);
  n.Release();
  auto h = holder.get();
  auto w = waiter.get();
  ASSERT_TRUE(h && w);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(w->status, 200);
}

TEST_F(EdgeTest, BadFileKeepsTheRunningConfiguration) {
  start(configText(2));
  auto before = edge_->Config();
  // colour stands on the third line of this text, under the first node, which is where the
  // expected message gets ":3:" and nodes[0].colour from.
  writeFile("nodes:\n  - id: a\n    colour: red\n");
  auto st = edge_->Reload();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), path_ + ":3: nodes[0].colour: unknown key");
  EXPECT_EQ(edge_->Config(), before);
  // The refused file has no model catalog, so two models still being listed means that the old
  // configuration is in use.
  auto m = http_->Get("/v1/models");
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(m->body)["data"].size(), 2u);
}

TEST_F(EdgeTest, ChangedPayloadPushesARefreshAndRemovedNodesAreDropped) {
  start(configText(2));
  SimNode& one = registered("token-one", "n1");
  SimNode& two = registered("token-two", "n2");
  // Raising the capacity from 2 to 5 changes one adapter of n1 and nothing else in the file, so
  // the refresh must name adapters[vllm-a] alone and n2 must get none.
  writeFile(configText(5));
  ASSERT_TRUE(edge_->Reload().ok());
  ASSERT_TRUE(WaitUntil([&] { return one.RefreshCount() > 0; }));
  auto refreshes = one.Refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(refreshes[0].changed_paths().begin(), refreshes[0].changed_paths().end()),
            std::vector<std::string>{"adapters[vllm-a]"});
  EXPECT_EQ(refreshes[0].config().adapters(0).openai_compat().capacity(), 5);
  EXPECT_EQ(two.RefreshCount(), 0u);  // its payload did not change
  // The defaults stand in for a refresh that has not been recorded yet: the status then reads as
  // empty and the poll goes on, where a plain lookup could throw.
  EXPECT_TRUE(WaitUntil([&] {
    auto r = http_->Get("/v1/nodes/n1");
    return r && json::parse(r->body).value("config_refresh", json::object()).value("status", "") ==
                    "NODE_CONFIG_REFRESH_STATUS_APPLIED";
  }));

  // n2 leaves the file: its link is closed.
  std::string text = configText(5);
  // n2 is the last entry of the file, so cutting the text at its first line removes that node and
  // leaves the rest as it was.
  text = text.substr(0, text.find("  - id: n2"));
  writeFile(text);
  ASSERT_TRUE(edge_->Reload().ok());
  EXPECT_TRUE(two.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return edge_->Registry()->Count() == 1; }));

  // n1's token is replaced: its link, opened with the old token, is closed,
  // and only the new token registers.
  std::string rotated = text;
  // The old and new tokens are both 9 characters long. The text is searched from the start, and
  // token-one occurs only in n1's entry.
  rotated.replace(rotated.find("token-one"), 9, "token-new");
  writeFile(rotated);
  ASSERT_TRUE(edge_->Reload().ok());
  EXPECT_TRUE(one.WaitClosed());
  SimNode& old = connect("token-one");
  auto refused = old.WaitRegistered();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted());
  // The new token registers under the same id, so changing a token does not make a new node.
  registered("token-new", "n1");
}

// A reload refreshes every node at once and waits for all answers with one
// deadline: nodes that never answer hold back no other node's refresh, so
// the healthy node has its refresh, and the edge its answer, before the
// dispatcher takes the new configuration (Reload returns after that); the
// silent nodes show no_answer. The silent nodes sort first, so refreshes
// handed out in turn would reach the healthy node only after their waits.
TEST_F(EdgeTest, SilentNodesDelayNoOtherNodesRefresh) {
  const std::vector<std::string> silentIDs = {"a1", "a2", "a3", "a4"};
  // Only concurrency differs between text(1) and text(2), so the reload changes the payload of all
  // five nodes and each is due one refresh. With 3000 ms for the answers, waiting for the four
  // silent nodes in turn would take 12 s.
  auto text = [&](int concurrency) {
    std::string t =
        "node_listener: {port: 0, heartbeat_interval_sec: 0, refresh_timeout_ms: 3000, plaintext: true}\n"
        "http: {port: 0}\n"
        "nodes:\n";
    std::vector<std::string> ids = silentIDs;
    ids.push_back("h");
    for (const auto& id : ids) {
      t += fmt::format("  - id: {}\n    token: token-{}\n    runtime: {{concurrency: {}}}\n", id, id, concurrency);
    }
    return t;
  };
  start(text(1));
  std::vector<SimNode*> silent;
  for (const auto& id : silentIDs) {
    nodes_.push_back(std::make_unique<SimNode>());
    SimNode& n = *nodes_.back();
    // Set before dialling, so the node is silent from the start of its link. It still registers
    // normally and just leaves refreshes unanswered.
    n.answerRefreshes = false;
    ASSERT_TRUE(n.Dial(edge_->NodePort(), true, "token-" + id));
    auto r = n.WaitRegistered();
    ASSERT_TRUE(r && r->accepted());
    silent.push_back(&n);
  }
  SimNode& healthy = registered("token-h", "h");
  // Four silent nodes and h make five. All have to be registered before the reload, as a node that
  // is not connected could not be sent a refresh.
  ASSERT_TRUE(WaitUntil([&] { return edge_->Registry()->Count() == 5; }));

  writeFile(text(2));
  ASSERT_TRUE(edge_->Reload().ok());
  // Not polled on purpose: the refresh must have reached the node by the time Reload returns.
  ASSERT_EQ(healthy.RefreshCount(), 1u);
  auto res = http_->Get("/v1/nodes/h");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["config_refresh"]["status"], "NODE_CONFIG_REFRESH_STATUS_APPLIED") << res->body;
  for (size_t i = 0; i < silent.size(); i++) {
    SCOPED_TRACE(silentIDs[i]);
    // The silent nodes did receive their refresh, so no_answer below means a missing reply and not
    // a message that was not sent.
    EXPECT_EQ(silent[i]->RefreshCount(), 1u);
    auto r = http_->Get("/v1/nodes/" + silentIDs[i]);
    ASSERT_TRUE(r);
    const json refresh = json::parse(r->body)["config_refresh"];
    EXPECT_EQ(refresh["status"], "no_answer") << r->body;
    // The message goes on with the nonce of the request, which the test does not know, so just the
    // part before it is compared.
    EXPECT_TRUE(refresh["error"].get<std::string>().starts_with("request timeout for nonce ")) << r->body;
  }
  auto m = http_->Get("/metrics");
  ASSERT_TRUE(m);
  // The results add up to the five nodes, 4 without an answer and 1 applied. The newline keeps a 4
  // from matching the start of a longer number.
  EXPECT_NE(m->body.find("orvex_node_config_refreshes_total{result=\"no_answer\"} 4\n"), std::string::npos);
  EXPECT_NE(m->body.find("orvex_node_config_refreshes_total{result=\"NODE_CONFIG_REFRESH_STATUS_APPLIED\"} 1\n"),
            std::string::npos);
}

TEST_F(EdgeTest, StopClosesNodeLinks) {
  start(configText(2));
  SimNode& n = registered("token-one", "n1");
  // The node does not close its end, so the link can end only from the edge's side. TearDown calls
  // Stop once more after this.
  edge_->Stop();
  EXPECT_TRUE(n.WaitClosed());
}

}  // namespace
}  // namespace orvex::edge
