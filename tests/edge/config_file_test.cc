/*
 * Checks how an edge configuration in YAML becomes a typed configuration, or one error text that
 * gives the file, usually the line, and the key at fault. Most tests hand text straight to
 * ParseConfig with a made-up environment, so neither a file nor the process's own variables affect
 * the result; LoadConfigFile is used where reading from disk is the point. A good parse yields
 * node records, their tokens' digests and the payloads meant for the nodes, and further tests
 * cover the helpers that print, compare and hash these. The tests share the constant text and its
 * variables but no mutable state, so they can run in any order.
 */
#include "orvex/edge/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvex::edge {
namespace {

// The map is captured by value, so the lookup stays usable after the caller's temporary map is
// gone. A name that is not in the map gives nullopt rather than an empty string, which is how the
// parser can tell an unset variable from one set to nothing.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Within node_listener each number is different, so a value read into the wrong field shows up in
// the checks. n1 sets nearly everything a node can have here, while n2 has just an id and a token,
// which shows what absent keys leave behind. Any key added here should get a check in
// GoodFileLoadsEveryKey.
const char* kGood = R"(# a full configuration
edge:
  id: edge-7
  name: Lab edge
node_listener:
  host: 127.0.0.1
  port: 0
  registration_timeout_ms: 2500
  max_links: 3
  max_register_frame_bytes: 8192
  max_pending_per_source: 4
  max_pending_links: 40
  wrong_token_delay_ms: 250
  wrong_token_max_delay_ms: 4000
  wrong_token_reset_sec: 30
  max_penalized_sources: 100
  max_link_replacements: 5
  link_flap_cooldown_sec: 90
  log_interval_sec: 20
  tls_cert_file: /etc/orvex/edge.crt
  tls_key_file: /etc/orvex/edge.key
http:
  port: 0
  api_keys: ["${API_KEY}", literal-key]
provider_pool:
  max_queue: 5
  queue_timeout_ms: 1500
model_catalog:
  - id: qwen
    display_name: Qwen
    context_window_tokens: 32768
    providers: {vllm-a: qwen-served}
nodes:
  - id: n1
    alias: gpu-box
    token: ${NODE1_TOKEN}
    agent_kind: generic-node
    index: 4
    runtime: {concurrency: 2}
    adapters:
      mock: {enabled: true}
      cli:
        enabled: true
        profiles:
          codex:
            command: codex
            args: [exec]
            completion_marker: {regex: "^done$"}
      ollama_instances:
        - {name: local, enabled: true, base_url: "http://127.0.0.1:11434", capacity: 3}
    providers:
      - id: vllm-a
        type: vllm
        models: [qwen-served]
        health: available
        capacity: 4
        long_context_capacity: 1
        endpoint: http://127.0.0.1:8000/v1
        headers: {Authorization: "${UPSTREAM_AUTH}"}
        enabled: true
  - id: n2
    token: plain-token
)";

// Holds a value for each ${...} reference in kGood. Leaving one out makes the whole parse fail
// with "is not set", so a new reference in the text needs an entry here.
std::map<std::string, std::string> goodEnv() {
  return {{"API_KEY", "k-from-env"}, {"NODE1_TOKEN", "t-from-env"}, {"UPSTREAM_AUTH", "Bearer up"}};
}

TEST(ConfigFile, GoodFileLoadsEveryKey) {
  auto cfg = ParseConfig(kGood, "edge.yaml", fakeEnv(goodEnv()));
  // ASSERT rather than EXPECT: the lines below dereference cfg, which holds no value after a
  // failed parse.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->edgeID, "edge-7");
  EXPECT_EQ(cfg->edgeName, "Lab edge");
  EXPECT_EQ(cfg->nodeListener.port, 0);
  EXPECT_EQ(cfg->nodeListener.registrationTimeoutMS, 2500);
  EXPECT_EQ(cfg->nodeListener.maxLinks, 3);
  const auto& l = cfg->nodeListener;
  EXPECT_EQ(l.maxRegisterFrameBytes, 8192);
  EXPECT_EQ(l.maxPendingPerSource, 4);
  EXPECT_EQ(l.maxPendingLinks, 40);
  EXPECT_EQ(l.wrongTokenDelayMS, 250);
  EXPECT_EQ(l.wrongTokenMaxDelayMS, 4000);
  EXPECT_EQ(l.wrongTokenResetSec, 30);
  EXPECT_EQ(l.maxPenalizedSources, 100);
  EXPECT_EQ(l.maxLinkReplacements, 5);
  EXPECT_EQ(l.linkFlapCooldownSec, 90);
  EXPECT_EQ(l.logIntervalSec, 20);
  EXPECT_EQ(cfg->nodeListener.tlsCertFile, "/etc/orvex/edge.crt");
  EXPECT_EQ(cfg->nodeListener.tlsKeyFile, "/etc/orvex/edge.key");
  EXPECT_FALSE(cfg->nodeListener.plaintext);
  // Substitution works on single list items and keeps their order: "${API_KEY}" becomes
  // "k-from-env" and the literal next to it is unchanged.
  EXPECT_EQ(cfg->http.apiKeys, (std::vector<std::string>{"k-from-env", "literal-key"}));
  EXPECT_EQ(cfg->providerPoolPolicy.maxQueue, 5);
  // The flag records that the key was present, separately from the 1500 ms it carries.
  EXPECT_TRUE(cfg->providerPoolPolicy.queueTimeoutSet);
  EXPECT_EQ(cfg->providerPoolPolicy.queueTimeout, std::chrono::milliseconds(1500));
  ASSERT_EQ(cfg->catalog.size(), 1u);
  EXPECT_EQ(cfg->catalog[0].Providers->at("vllm-a"), "qwen-served");
  EXPECT_EQ(cfg->catalog[0].ContextWindowTokens, 32768);
  ASSERT_EQ(cfg->nodes.size(), 2u);
  const auto& n1 = *cfg->nodes[0].record;
  EXPECT_EQ(n1.Token, "t-from-env");
  EXPECT_EQ(n1.Alias, "gpu-box");
  EXPECT_EQ(n1.Index, 4);
  // hasIndex separates a written index from a missing one: n1 writes 4, n2 has no index key.
  EXPECT_TRUE(cfg->nodes[0].hasIndex);
  EXPECT_FALSE(cfg->nodes[1].hasIndex);
  EXPECT_EQ(n1.Runtime.Concurrency, 2);
  EXPECT_TRUE(n1.Adapters.Mock.Enabled);
  EXPECT_EQ(n1.Adapters.CLI.Profiles.at("codex").CompletionMarker.Regex, "^done$");
  ASSERT_EQ(n1.Providers.size(), 1u);
  EXPECT_EQ(n1.Providers[0].Headers.at("Authorization"), "Bearer up");
  // Enabled is an optional, so this passes only if the key was read as true; an absent key would
  // compare unequal.
  EXPECT_EQ(n1.Providers[0].Enabled, std::optional<bool>(true));
  // mock, the provider, the ollama instance, cli.
  ASSERT_EQ(cfg->nodes[0].payload.adapters_size(), 4);
  // The concurrency of 2 must arrive in the payload as well as in the record checked above, since
  // the two are separate objects.
  EXPECT_EQ(cfg->nodes[0].payload.runtime().concurrency(), 2);
  auto store = cfg->BuildStore();
  EXPECT_NE(store->FindByID("n2"), nullptr);
}

// Header values can hold credentials, so the JSON form keeps the header's name and replaces its
// value.
TEST(ConfigFile, PayloadJSONHidesHeaderValues) {
  auto cfg = ParseConfig(kGood, "edge.yaml", fakeEnv(goodEnv()));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const std::string json = PayloadJSON(cfg->nodes[0].payload);
  // Searches the whole text, so the value is caught wherever it might turn up, not just under
  // headers.
  EXPECT_EQ(json.find("Bearer up"), std::string::npos);
  auto parsed = nlohmann::json::parse(json);
  // Index 1 relies on the payload's adapter order, mock first and then the provider. The name
  // check on the next line confirms that the entry looked at is the provider's.
  EXPECT_EQ(parsed["adapters"][1]["openai_compat"]["headers"]["Authorization"], "<redacted>");
  EXPECT_EQ(parsed["adapters"][1]["name"], "vllm-a");
}

// One rejected configuration, shared by the two tables below. The text is a std::string because
// some cases are put together from pieces at run time.
struct BadCase {
  const char* name;
  std::string text;
  std::string want;  // the whole error text
};

// Compares entire messages, so wording, line and key path are all fixed by this table. Most of
// these texts also lack the TLS settings a listener needs, yet the expected error is the specific
// one: those checks must come before the TLS check, or these cases would report missing TLS
// instead.
TEST(ConfigFile, BadFilesNameFileLineAndKey) {
  const std::vector<BadCase> cases = {
      {"unknown top key", "edge: {id: e}\nlisten: 1\n", "bad.yaml:2: listen: unknown key"},
      {"unknown nested key", "nodes:\n  - id: a\n    token: t\n    colour: red\n",
       "bad.yaml:4: nodes[0].colour: unknown key"},
      {"wrong type", "nodes:\n  - id: a\n    token: t\n    runtime: {concurrency: many}\n",
       "bad.yaml:4: nodes[0].runtime.concurrency: expected an integer, got \"many\""},
      {"wrong bool", "nodes:\n  - id: a\n    token: t\n    adapters: {mock: {enabled: perhaps}}\n",
       "bad.yaml:4: nodes[0].adapters.mock.enabled: expected true or false, got \"perhaps\""},
      {"duplicate key", "edge:\n  id: a\n  id: b\n", "bad.yaml:3: edge.id: duplicate key"},
      {"duplicate node id", "nodes:\n  - {id: a, token: t1}\n  - {id: a, token: t2}\n",
       "bad.yaml:3: nodes[1].id: duplicate node id \"a\" (also nodes[0])"},
      {"duplicate token", "nodes:\n  - {id: a, token: same}\n  - {id: b, token: same}\n",
       "bad.yaml:3: nodes[1].token: duplicate token (also nodes[0])"},
      {"missing token", "nodes:\n  - id: a\n", "bad.yaml:2: nodes[0].token: a node needs a token"},
      {"unset env", "nodes:\n  - id: a\n    token: ${NOPE}\n",
       "bad.yaml:3: nodes[0].token: environment variable \"NOPE\" is not set"},
      {"provider does not compile",
       "nodes:\n  - id: a\n    token: t\n    providers:\n      - {id: p, type: custom}\n",
       "bad.yaml:5: nodes[0].providers[0]: provider \"p\": unsupported type \"custom\" for provider-first compile"},
      {"payload collision",
       "nodes:\n  - id: a\n    token: t\n    adapters:\n      ollama_instances:\n"
       "        - {name: x, enabled: true}\n        - {name: x, enabled: true}\n",
       "bad.yaml:2: nodes[0]: duplicate ollama instance name \"x\""},
      {"port out of range", "http: {port: 70000}\n", "bad.yaml:1: http.port: port 70000 is out of range 0-65535"},
      {"first frame beyond the link's limit", "node_listener: {max_register_frame_bytes: 67108865}\n",
       "bad.yaml:1: node_listener.max_register_frame_bytes: must be at most 67108864 (the link's frame limit)"},
      {"no waiting links", "node_listener: {max_pending_links: 0}\n",
       "bad.yaml:1: node_listener.max_pending_links: must be greater than 0"},
      {"negative delay", "node_listener: {wrong_token_delay_ms: -1}\n",
       "bad.yaml:1: node_listener.wrong_token_delay_ms: must be greater than 0"},
      {"not yaml", "nodes: [\n", "bad.yaml:2: end of sequence flow not found"},
      {"duplicate catalog id", "model_catalog:\n  - {id: m}\n  - {id: m}\n",
       "bad.yaml:3: model_catalog[1].id: duplicate model id \"m\" (also model_catalog[0])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty environment is what makes the ${NOPE} case fail.
    auto cfg = ParseConfig(c.text, "bad.yaml", fakeEnv({}));
    // A case that parses by mistake ends the whole test here, because there would be no error to
    // read; a wrong message only fails its own case and the loop goes on.
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

// Covers three things in turn: listener settings that are refused, settings that are accepted, and
// what the accepted ones derive, namely client names and file paths.
TEST(ConfigFile, TheNodeListenerServesTlsUnlessPlaintextIsAskedFor) {
  const std::string tls = "node_listener: {tls_cert_file: e.crt, tls_key_file: e.key}\n";
  // The Authorization header is what gives this node provider secrets.
  const std::string secretNode =
      "nodes:\n  - id: a\n    token: t\n    providers:\n      - {id: p, type: vllm, models: [m], health: available, "
      "capacity: 1, headers: {Authorization: Bearer up}}\n";
  // A node with nothing secret but its token, which a plaintext listener accepts.
  const std::string plainNode = "nodes:\n  - {id: a, token: t, adapters: {mock: {enabled: true}}}\n";
  const std::vector<BadCase> cases = {
      {"no listener settings", "edge: {id: e}\n",
       "bad.yaml: node_listener: node links need TLS: set tls_cert_file and tls_key_file, or plaintext: true to "
       "serve them over plain TCP"},
      {"no TLS files", "node_listener: {port: 0}\n",
       "bad.yaml:1: node_listener: node links need TLS: set tls_cert_file and tls_key_file, or plaintext: true to "
       "serve them over plain TCP"},
      {"a certificate without its key", "node_listener: {tls_cert_file: e.crt}\n",
       "bad.yaml:1: node_listener: tls_cert_file and tls_key_file go together"},
      {"TLS and plaintext", "node_listener: {tls_cert_file: e.crt, tls_key_file: e.key, plaintext: true}\n",
       "bad.yaml:1: node_listener: plaintext: true and tls_cert_file exclude each other"},
      {"client certificates on a plain listener", "node_listener: {plaintext: true, client_ca_file: ca.crt}\n",
       "bad.yaml:1: node_listener.client_ca_file: client certificates need tls_cert_file and tls_key_file"},
      {"a client name without client certificates", tls + "nodes:\n  - {id: a, token: t, tls_client_name: a}\n",
       "bad.yaml:3: nodes[0].tls_client_name: needs node_listener.client_ca_file"},
      {"provider secrets over a plain listener", "node_listener: {plaintext: true}\n" + secretNode,
       "bad.yaml:3: nodes[0]: node \"a\" has provider secrets, which the edge does not send over a plaintext node "
       "link: serve the node listener with TLS (tls_cert_file, tls_key_file), or set "
       "node_listener.allow_secrets_over_plaintext: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text, "bad.yaml", fakeEnv({}));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
  // Counterparts of the refused secrets case: the same node passes once the listener has TLS or
  // the override is set, and plaintext passes without the override when the node has no provider
  // secrets.
  const std::vector<std::pair<const char*, std::string>> good = {
      {"TLS with secrets", tls + secretNode},
      {"plaintext without secrets", "node_listener: {plaintext: true}\n" + plainNode},
      {"plaintext with secrets allowed",
       "node_listener: {plaintext: true, allow_secrets_over_plaintext: true}\n" + secretNode},
  };
  for (const auto& [name, text] : good) {
    SCOPED_TRACE(name);
    auto cfg = ParseConfig(text, "good.yaml", fakeEnv({}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // None of these texts sets client_ca_file, so the id is not filled in as a client name.
    EXPECT_TRUE(cfg->nodes[0].tlsClientName.empty());
  }
  // With client certificates every node's certificate must name it: its
  // tls_client_name, else its id.
  auto cfg = ParseConfig(
      "node_listener: {tls_cert_file: e.crt, tls_key_file: e.key, client_ca_file: ca.crt}\n"
      "nodes:\n  - {id: a, token: t1}\n  - {id: b, token: t2, tls_client_name: b.nodes.example}\n",
      "good.yaml", fakeEnv({}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->nodes[0].tlsClientName, "a");
  EXPECT_EQ(cfg->nodes[1].tlsClientName, "b.nodes.example");
  // Relative file names are taken from the configuration file's directory.
  auto rel = ParseConfig("node_listener: {tls_cert_file: tls/e.crt, tls_key_file: /keys/e.key, client_ca_file: ca.crt}\n",
                         "/etc/orvex/edge.yaml", fakeEnv({}));
  // The directory comes from the name given to ParseConfig: "tls/e.crt" is joined to /etc/orvex,
  // while the absolute /keys/e.key is kept as written. The test creates none of these files.
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_EQ(rel->nodeListener.tlsCertFile, "/etc/orvex/tls/e.crt");
  EXPECT_EQ(rel->nodeListener.tlsKeyFile, "/keys/e.key");
  EXPECT_EQ(rel->nodeListener.clientCAFile, "/etc/orvex/ca.crt");
}

TEST(ConfigFile, ExampleConfigurationLoads) {
  // Reads the real example from the source tree, so edits to that file can fail here. It needs a
  // value for each variable it refers to, and the two counts below must follow its nodes and
  // models.
  auto cfg = LoadConfigFile(std::string(ORVEX_SOURCE_DIR) + "/examples/edge.yaml",
                            fakeEnv({{"NODE1_TOKEN", "one"}, {"NODE2_TOKEN", "two"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->nodes.size(), 2u);
  EXPECT_EQ(cfg->catalog.size(), 2u);
}

TEST(ConfigFile, ErrorsNeverShowTheToken) {
  // Two equal tokens provoke the duplicate error, a message about the token's own value and so the
  // likeliest to quote it.
  auto cfg = ParseConfig("nodes:\n  - {id: a, token: s3cret-token}\n  - {id: b, token: s3cret-token}\n", "f.yaml",
                         fakeEnv({}));
  ASSERT_FALSE(cfg.ok());
  // Looks for a leading part of the token, so a shortened quotation fails too.
  EXPECT_EQ(cfg.error().Message().find("s3cret"), std::string::npos);
}

TEST(ConfigFile, LoadFileReportsUnreadableFile) {
  auto cfg = LoadConfigFile("/nonexistent/edge.yaml", fakeEnv({}));
  ASSERT_FALSE(cfg.ok());
  // Nothing was parsed, so the message has no line number.
  EXPECT_EQ(cfg.error().Message(), "/nonexistent/edge.yaml: cannot read the file");
}

TEST(ConfigFile, ChangedPathsNameAdaptersAndRuntime) {
  orvex::NodeConfigPayload a;
  a.mutable_runtime()->set_concurrency(1);
  auto* x = a.add_adapters();
  x->set_type("ollama");
  x->set_name("local");
  x->mutable_ollama()->set_capacity(2);
  auto* m = a.add_adapters();
  m->set_type("mock");
  // A protobuf assignment copies deeply: the edits to b below leave a as the old state.
  orvex::NodeConfigPayload b = a;
  EXPECT_TRUE(ChangedPayloadPaths(a, b).empty());
  b.mutable_adapters(0)->mutable_ollama()->set_capacity(3);
  b.mutable_runtime()->set_concurrency(4);
  // Removes the mock adapter; an entry missing on one side has to be reported like a changed one.
  b.mutable_adapters()->RemoveLast();
  // An adapter is shown by its name, or by its type when it has none, as with mock. The vector
  // comparison also fixes the order, which is not the order of the edits above.
  EXPECT_EQ(ChangedPayloadPaths(a, b),
            (std::vector<std::string>{"adapters[local]", "adapters[mock]", "runtime.concurrency"}));
}

// Checks the results only, not the timing. The cases include a string that is a prefix of the
// other and an empty one on one side or both.
TEST(ConfigFile, ConstantTimeEqualsComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(ConfigFile, TokensAreComparedAsDigestsOfOneLength) {
  // SHA-256 of "abc" (FIPS 180-2's first example).
  const TokenDigest abc = DigestToken("abc");
  std::string hex;
  // Two digits per byte keep leading zeros, as in the 01 of "8f01cf"; unsigned char keeps bytes of
  // 0x80 and above from printing as negative numbers.
  for (unsigned char c : abc) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A token of 16 MiB is compared as 32 bytes, like any other.
  const std::string huge(16 << 20, 'x');
  EXPECT_EQ(DigestToken(huge).size(), abc.size());
  // Both strings are all 'x' and differ only in length, by one, so the digest has to cover the
  // whole token.
  EXPECT_FALSE(DigestEquals(DigestToken(huge), DigestToken(huge.substr(1))));
  EXPECT_TRUE(DigestEquals(DigestToken(huge), DigestToken(std::string(16 << 20, 'x'))));
  EXPECT_FALSE(DigestEquals(abc, DigestToken("abd")));
  // The loader keeps each node's digest, computed once.
  auto cfg = ParseConfig(kGood, "edge.yaml", fakeEnv(goodEnv()));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // record->Token is the text after substitution, so n1's digest must be that of "t-from-env", not
  // of "${NODE1_TOKEN}".
  for (const auto& n : cfg->nodes) EXPECT_TRUE(DigestEquals(n.tokenDigest, DigestToken(n.record->Token)));
}

}  // namespace
}  // namespace orvex::edge
