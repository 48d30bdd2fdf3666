/*
 * Writes a YAML configuration to a temporary file, loads it and starts an edge on ports the system
 * picks, so tests reach it through a real HTTP client and real node links. A test calls start
 * first, because the other helpers use the path, edge or client it sets; connect or registered
 * then adds nodes, and chat and providerFigure drive and inspect the edge over HTTP. The fixture
 * owns the nodes, so references to them stay valid until TearDown, which drops them before it
 * stops the edge.
 */
#pragma once

// The edge daemon in one process over real sockets, with simulated nodes:
// the configuration the HTTP tests share and the fixture that starts the
// edge, connects nodes and reads provider figures.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/wait.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/edge.h"
#include "sim_node.h"

namespace orvex::edge {
namespace {

using json = nlohmann::json;
using testing::SimNode;
using namespace std::chrono_literals;
using testutil::WaitUntil;

// Capacity {cap} tunnel provider "vllm-a" and run provider "shell" on node n1;
// node n2 has no provider. keys adds API keys.
[[maybe_unused]] std::string configText(int cap, int maxQueue = 4, int queueTimeoutMS = 5000, int maxLinks = 8,
                       int registrationMS = 5000, const std::string& keys = "") {
  // Doubled braces come out as single ones, and the placeholders are filled in the order they
  // appear, which is not the parameter order: registrationMS comes first and cap last. keys lands
  // inside the http mapping right after 32, so it must begin with a comma, as in ", api_keys:
  // [...]".
  return fmt::format(R"(
edge: {{id: test-edge}}
node_listener: {{port: 0, registration_timeout_ms: {}, max_links: {}, heartbeat_interval_sec: 0, plaintext: true,
                allow_secrets_over_plaintext: true}}
http: {{port: 0, max_connections: 32{}}}
provider_pool: {{max_queue: {}, queue_timeout_ms: {}}}
model_catalog:
  - {{id: qwen, providers: {{vllm-a: qwen-served}}}}
  - {{id: helper, providers: {{shell: helper-profile}}}}
nodes:
  - id: n1
    alias: box-one
    token: token-one
    index: 0
    runtime: {{concurrency: 2}}
    providers:
      - {{id: vllm-a, type: vllm, models: [qwen-served], health: available, capacity: {}, endpoint: "http://up/v1"}}
      - {{id: shell, type: cli, models: [helper-profile], health: available, capacity: 1, command: cat}}
  - id: n2
    token: token-two
    index: 1
)",
                     registrationMS, maxLinks, keys, maxQueue, queueTimeoutMS, cap);
}

class EdgeTest : public ::testing::Test {
 protected:
  void start(const std::string& text) {
    path_ = fmt::format("/tmp/orvex-edge-test-{}-{}.yaml", getpid(), counter_++);
    writeFile(text);
    auto cfg = LoadConfigFile(path_, ProcessEnv());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    Edge::Options opts;
    opts.watchFile = false;
    auto e = Edge::Start(std::move(*cfg), opts);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    edge_ = std::move(*e);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", edge_->HttpPort());
    // Longer than the default 5 s queue time-out, so a queued request gets the edge's answer and
    // not a client time-out.
    http_->set_read_timeout(20, 0);
  }
  // Runs after a failed start too, hence the checks on edge_ and path_. Stop may already have been
  // called by the test itself, so it has to bear a second call.
  void TearDown() override {
    nodes_.clear();
    if (edge_) edge_->Stop();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  void writeFile(const std::string& text) {
    std::ofstream out(path_);
    out << text;
  }

  // Sets holdTunnels before dialling, so it holds from the first tunnel on, and does not wait for
  // the registration answer. A growing vector moves the pointers and not the nodes, so earlier
  // references stay good.
  SimNode& connect(const std::string& token, bool hold = false) {
    nodes_.push_back(std::make_unique<SimNode>());
    SimNode& n = *nodes_.back();
    n.holdTunnels = hold;
    EXPECT_TRUE(n.Dial(edge_->NodePort(), true, token));
    return n;
  }
  // Registers and waits until the node is listed.
  SimNode& registered(const std::string& token, const std::string& id, bool hold = false) {
    SimNode& n = connect(token, hold);
    auto r = n.WaitRegistered();
    EXPECT_TRUE(r && r->accepted());
    EXPECT_TRUE(WaitUntil([&] { return edge_->Service()->ResolveNode(id).ok(); }));
    return n;
  }
  // Returns -1 and records a failure when the request fails or the provider is not listed. A
  // failure recorded inside a WaitUntil poll stays, even if a later poll succeeds.
  int64_t providerFigure(const std::string& nodeID, const std::string& provider, const char* field) {
    auto res = http_->Get("/v1/nodes");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /v1/nodes: " << (res ? res->body : httplib::to_string(res.error()));
      return -1;
    }
    const json body = json::parse(res->body);
    for (const auto& n : body["nodes"]) {
      if (n["node_id"] != nodeID) continue;
      for (const auto& p : n["providers"]) {
        if (p["id"] == provider) return p[field].get<int64_t>();
      }
    }
    ADD_FAILURE() << "no provider " << provider << " in " << res->body;
    return -1;
  }
  httplib::Result chat(const std::string& model, bool stream = false) {
    // The extra brace level around the role and content pairs makes messages an array of one
    // object.
    json body{{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi there"}}}}, {"stream", stream}};
    return http_->Post("/v1/chat/completions", body.dump(), "application/json");
  }

  std::string path_;
  int counter_ = 0;
  std::unique_ptr<Edge> edge_;
  std::unique_ptr<httplib::Client> http_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
};

}  // namespace
}  // namespace orvex::edge
