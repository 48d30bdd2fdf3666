// Secrets in the edge's configuration: "${ENV_NAME}" values, every view of a
// node's configuration redacted (the HTTP API that the status page draws
// from, orvex-edge --check), nodes still get the real values, and a warning
// for a configuration file others may read while it holds literal secrets.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvex/edge/config_file.h"
#include "orvex/edge/edge.h"
#include "sim_node.h"

namespace orvex::edge {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

// Every kind of secret, literal and from the environment, in adapters and in
// providers.
constexpr const char* kConfig = R"(
edge: {id: secrets-edge}
node_listener: {port: 0, heartbeat_interval_sec: 0, plaintext: true, allow_secrets_over_plaintext: true}
http: {port: 0, max_connections: 8, api_keys: [key-http-1]}
nodes:
  - id: n1
    token: tok-node-1
    adapters:
      cli:
        enabled: true
        profiles:
          agent:
            command: /usr/bin/agent
            env: ["AGENT_API_KEY=sk-literal-1", "OTHER_KEY=${ORVEX_SECRETS_TEST_KEY}", "EMPTY="]
      openai_compat_instances:
        - {name: oc, enabled: true, endpoint: "https://svc:pw-oc@api.example/v1", headers: {Authorization: "Bearer sk-hdr-1"}}
      ollama_instances:
        - {name: ol, enabled: true, base_url: "http://admin:pw-ol@127.0.0.1:11434"}
      vllm_instances:
        - {name: vl, enabled: true, endpoint: "${ORVEX_SECRETS_TEST_URL}"}
    providers:
      - {id: up, type: vllm, models: [m], endpoint: "http://u:pw-prov@up/v1", headers: {X-Key: sk-prov-hdr}}
      - {id: sh, type: cli, models: [s], command: cat, mode: stdin, env: ["TOOL_TOKEN=sk-prov-env"]}
)";

const std::map<std::string, std::string> kEnv = {
    {"ORVEX_SECRETS_TEST_KEY", "sk-from-env-2"},
    {"ORVEX_SECRETS_TEST_URL", "http://tok-env-url@127.0.0.1:8000/v1"},
};

// Every secret of kConfig; none may show in any view.
const char* const kSecrets[] = {"tok-node-1", "key-http-1",  "sk-literal-1", "sk-from-env-2", "pw-oc",      "sk-hdr-1",
                                "pw-ol",      "tok-env-url", "pw-prov",      "sk-prov-hdr",   "sk-prov-env"};

// What the views show in their place.
const char* const kRedactedForms[] = {
    "AGENT_API_KEY=<redacted>",      "OTHER_KEY=<redacted>",          "\"EMPTY=\"",
    "https://<redacted>@api.example/v1", "http://<redacted>@127.0.0.1:11434", "http://<redacted>@127.0.0.1:8000/v1",
    "http://<redacted>@up/v1",       "TOOL_TOKEN=<redacted>",         "\"Authorization\":\"<redacted>\"",
    "\"X-Key\":\"<redacted>\"",
};

EnvLookup testEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    auto it = kEnv.find(name);
    if (it == kEnv.end()) return std::nullopt;
    return it->second;
  };
}

void expectRedacted(const std::string& view, const std::string& text) {
  SCOPED_TRACE(view);
  for (const char* s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " shown in: " << text;
  for (const char* r : kRedactedForms) EXPECT_NE(text.find(r), std::string::npos) << r << " missing in: " << text;
}

struct TempConfig {
  std::string path;
  explicit TempConfig(const std::string& text, mode_t mode = 0600) {
    static int n = 0;
    path = fmt::format("/tmp/orvex-edge-secrets-{}-{}.yaml", getpid(), n++);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  ~TempConfig() { std::remove(path.c_str()); }
};

TEST(EdgeSecrets, EnvValuesMayComeFromTheEnvironment) {
  auto cfg = ParseConfig(kConfig, "edge.yaml", testEnv());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto& prof = cfg->nodes[0].record->Adapters.CLI.Profiles.at("agent");
  EXPECT_EQ(prof.Env, (std::vector<std::string>{"AGENT_API_KEY=sk-literal-1", "OTHER_KEY=sk-from-env-2", "EMPTY="}));
  EXPECT_EQ(cfg->nodes[0].record->Adapters.VllmInstances[0].Endpoint, "http://tok-env-url@127.0.0.1:8000/v1");

  struct Case {
    std::string env, error;
  } cases[] = {
      {"[\"K=${ORVEX_SECRETS_UNSET}\"]",
       "edge.yaml:2: nodes[0].providers[0].env[0]: environment variable \"ORVEX_SECRETS_UNSET\" is not set"},
      {"[sk-without-a-name]", "edge.yaml:2: nodes[0].providers[0].env[0]: expected NAME=VALUE"},
      {"[\"=sk-nameless\"]", "edge.yaml:2: nodes[0].providers[0].env[0]: expected NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const std::string text =
        "nodes:\n  - {id: n, token: t, providers: [{id: p, type: cli, command: x, env: " + c.env + "}]}\n";
    auto bad = ParseConfig(text, "edge.yaml", testEnv());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), c.error);
  }
}

TEST(EdgeSecrets, LiteralSecretsAreListedByKey) {
  auto cfg = ParseConfig(kConfig, "edge.yaml", testEnv());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->literalSecrets, (std::vector<std::string>{
                                     "http.api_keys[0]",
                                     "nodes[0].token",
                                     "nodes[0].adapters.cli.profiles.agent.env[0]",
                                     "nodes[0].adapters.openai_compat_instances[0].endpoint",
                                     "nodes[0].adapters.openai_compat_instances[0].headers.Authorization",
                                     "nodes[0].adapters.ollama_instances[0].base_url",
                                     "nodes[0].providers[0].endpoint",
                                     "nodes[0].providers[0].headers.X-Key",
                                     "nodes[0].providers[1].env[0]",
                                 }));
}

TEST(EdgeSecrets, AFileOthersMayReadWarnsOnlyWhenItHoldsLiteralSecrets) {
  const std::string listener = "node_listener: {plaintext: true}\n";
  const std::string byReference = listener + "nodes:\n  - {id: n, token: \"${ORVEX_SECRETS_TEST_KEY}\"}\n";
  const std::string literal = listener + "nodes:\n  - {id: n, token: tok-literal}\n";
  struct Case {
    std::string text;
    mode_t mode;
    bool warns;
  } cases[] = {
      {literal, 0644, true},       {literal, 0640, true},  {literal, 0604, true},
      {literal, 0600, false},      {literal, 0400, false}, {byReference, 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o} {}", c.mode, c.text));
    TempConfig file(c.text, c.mode);
    auto cfg = LoadConfigFile(file.path, testEnv());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto w = SecretFileWarning(*cfg);
    ASSERT_EQ(w.has_value(), c.warns);
    if (!c.warns) continue;
    EXPECT_EQ(*w, fmt::format("configuration file \"{}\" (mode {:04o}) is readable by group or others and holds "
                              "secrets written in it (nodes[0].token): chmod 600 it, or write them as ${{ENV_NAME}}",
                              file.path, c.mode));
    EXPECT_EQ(w->find("tok-literal"), std::string::npos);
  }
}

// The views of a registered node through the HTTP API (GET /v1/nodes, which
// the status page draws, and GET /v1/nodes/{ref}); the node itself gets the
// real values.
TEST(EdgeSecrets, TheHttpViewsOfANodeShowNoSecret) {
  TempConfig file(kConfig);
  auto cfg = LoadConfigFile(file.path, testEnv());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Edge::Options opts;
  opts.watchFile = false;
  auto edge = Edge::Start(std::move(*cfg), opts);
  ASSERT_TRUE(edge.ok()) << edge.error().Message();
  {
    testing::SimNode node;
    ASSERT_TRUE(node.Dial((*edge)->NodePort(), true, "tok-node-1"));
    auto reg = node.WaitRegistered();
    ASSERT_TRUE(reg && reg->accepted());
    std::string sent;
    (void)google::protobuf::util::MessageToJsonString(reg->config(), &sent);
    EXPECT_NE(sent.find("AGENT_API_KEY=sk-literal-1"), std::string::npos) << sent;
    EXPECT_NE(sent.find("OTHER_KEY=sk-from-env-2"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Bearer sk-hdr-1"), std::string::npos) << sent;

    httplib::Client http("127.0.0.1", (*edge)->HttpPort());
    http.set_read_timeout(20, 0);
    http.set_bearer_token_auth("key-http-1");
    ASSERT_TRUE(WaitUntil([&] {
      auto res = http.Get("/v1/nodes");
      return res && res->status == 200 && res->body.find("\"n1\"") != std::string::npos;
    }));
    for (const char* path : {"/v1/nodes", "/v1/nodes/n1"}) {
      auto res = http.Get(path);
      ASSERT_TRUE(res) << path;
      ASSERT_EQ(res->status, 200) << path << ": " << res->body;
      expectRedacted(path, nlohmann::json::parse(res->body).dump());
    }
  }
  (*edge)->Stop();
}

// orvex-edge --check prints the compiled configuration of every node.
TEST(EdgeSecrets, CheckPrintsNoSecret) {
  TempConfig file(kConfig);
  const std::string out = fmt::format("/tmp/orvex-edge-secrets-{}.out", getpid());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& [k, v] : kEnv) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(ORVEX_EDGE_BINARY, ORVEX_EDGE_BINARY, "--config", file.path.c_str(), "--check", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::remove(out.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // JSON printed with indentation: compare on its compact form.
  const size_t start = text.find('{');
  ASSERT_NE(start, std::string::npos) << text;
  expectRedacted("--check", nlohmann::json::parse(text.substr(start)).dump());
}

// At start, the daemon warns about a configuration file others may read
// that holds literal secrets.
TEST(EdgeSecrets, TheDaemonWarnsAboutAnOpenFileWithLiteralSecrets) {
  TempConfig file(kConfig, 0644);
  const std::string out = fmt::format("/tmp/orvex-edge-secrets-warn-{}.err", getpid());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 1);
    ::dup2(fd, 2);
    for (const auto& [k, v] : kEnv) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(ORVEX_EDGE_BINARY, ORVEX_EDGE_BINARY, "--config", file.path.c_str(), "--check", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  std::remove(out.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(err.find(fmt::format("configuration file \"{}\" (mode 0644) is readable by group or others", file.path)),
            std::string::npos)
      << err;
  for (const char* s : kSecrets) EXPECT_EQ(err.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace orvex::edge
