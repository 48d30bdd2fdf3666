// The real orvex-edge binary: flags, --check, exit codes, signals.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/wait.h"

namespace {

using namespace std::chrono_literals;

// A started child with its stdout and stderr captured into files.
struct Child {
  pid_t pid = -1;
  std::string out, err;

  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::remove(out.c_str());
    std::remove(err.c_str());
  }

  // The exit code, or -1 when it did not exit within d (or died by a signal).
  int Wait(std::chrono::milliseconds d = 10s) {
    int status = 0;
    if (!orvex::testutil::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, d)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Stdout() const { return read(out); }
  std::string Stderr() const { return read(err); }
};

std::unique_ptr<Child> run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  static int n = 0;
  auto c = std::make_unique<Child>();
  c->out = fmt::format("/tmp/orvex-edge-proc-{}-{}.out", getpid(), n);
  c->err = fmt::format("/tmp/orvex-edge-proc-{}-{}.err", getpid(), n++);
  args.insert(args.begin(), ORVEX_EDGE_BINARY);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(c->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(c->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  c->pid = pid;
  return c;
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    static int n = 0;
    path = fmt::format("/tmp/orvex-edge-proc-{}-{}.yaml", getpid(), n++);
    std::ofstream(path) << text;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

std::string config(uint16_t nodePort, uint16_t httpPort) {
  return fmt::format(R"(
edge: {{id: proc-edge}}
node_listener: {{port: {}, plaintext: true, allow_secrets_over_plaintext: true}}
http: {{port: {}}}
model_catalog:
  - {{id: m, providers: {{p: served}}}}
nodes:
  - id: n1
    token: ${{PROC_TEST_TOKEN}}
    providers:
      - {{id: p, type: vllm, models: [served], health: available, capacity: 1, headers: {{Authorization: "Bearer hidden"}}}}
)",
                     nodePort, httpPort);
}

TEST(EdgeProcess, CheckPrintsEachNodesPayload) {
  TempFile f(config(0, 0));
  auto c = run({"--config", f.path, "--check"}, {"PROC_TEST_TOKEN=tok-secret"});
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  auto out = nlohmann::json::parse(c->Stdout());
  ASSERT_EQ(out["nodes"].size(), 1u);
  EXPECT_EQ(out["nodes"][0]["node_id"], "n1");
  EXPECT_EQ(out["nodes"][0]["config"]["adapters"][0]["name"], "p");
  EXPECT_EQ(c->Stdout().find("tok-secret"), std::string::npos);
  EXPECT_EQ(c->Stdout().find("hidden"), std::string::npos);
}

TEST(EdgeProcess, ExitCodes) {
  TempFile good(config(0, 0));
  TempFile bad("nodes:\n  - {id: a}\n");
  struct tc {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string errHas;
  };
  const std::vector<tc> cases = {
      {"help", {"--help"}, {}, 0, ""},
      {"unknown flag", {"--config", good.path, "--bogus"}, {}, 2, ""},
      {"no config flag", {}, {}, 2, ""},
      {"bad file", {"--config", bad.path, "--check"}, {}, 2, "nodes[0].token: a node needs a token"},
      {"missing secret", {"--config", good.path, "--check"}, {}, 2, "environment variable \"PROC_TEST_TOKEN\" is not set"},
      {"bad log level", {"--config", good.path, "--log-level", "loud"}, {}, 2, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto c = run(t.args, t.env);
    EXPECT_EQ(c->Wait(), t.code);
    EXPECT_NE(c->Stderr().find(t.errHas), std::string::npos) << c->Stderr();
  }
}

TEST(EdgeProcess, PortInUseIsAStartUpFailure) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TempFile f(config(ntohs(a.sin_port), 0));
  auto c = run({"--config", f.path}, {"PROC_TEST_TOKEN=t"});
  EXPECT_EQ(c->Wait(), 1);
  EXPECT_NE(c->Stderr().find("cannot start"), std::string::npos) << c->Stderr();
  close(fd);
}

TEST(EdgeProcess, ServesReloadsOnHangupAndStopsOnTerm) {
  const uint16_t httpPort = freePort();
  TempFile f(config(0, httpPort));
  auto c = run({"--config", f.path, "--no-watch"}, {"PROC_TEST_TOKEN=t"});
  httplib::Client http("127.0.0.1", httpPort);
  ASSERT_TRUE(orvex::testutil::WaitUntil([&] {
    auto r = http.Get("/healthz");
    return r && r->status == 200;
  })) << c->Stderr();
  // A bad file on SIGHUP is refused; the daemon keeps serving.
  std::ofstream(f.path) << "nodes: [\n";
  kill(c->pid, SIGHUP);
  EXPECT_TRUE(orvex::testutil::WaitUntil(
      [&] { return c->Stderr().find("configuration reload refused") != std::string::npos; }))
      << c->Stderr();
  auto models = http.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(nlohmann::json::parse(models->body)["data"].size(), 1u);
  kill(c->pid, SIGTERM);
  EXPECT_EQ(c->Wait(10s), 0) << c->Stderr();
}

}  // namespace
