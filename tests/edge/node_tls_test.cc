// The edge's node listener over TLS: client certificates bound to nodes,
// certificates reloaded for new links, and the rules for plain listeners.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "../link/tls_test_certs.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/config_file.h"
#include "orvex/edge/edge.h"
#include "orvex/edge/node_tls.h"
#include "sim_node.h"

namespace orvex::edge {
namespace {

using namespace std::chrono_literals;

// Runs a real edge in process and simulated nodes against it, with certificates issued per test.
// gtest builds a fresh fixture for a test, so certificates, edge and nodes are not shared between
// them. The usual order is write(), start(), then registerWith(); NodePort() is known only once
// start() has succeeded.
class NodeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two CAs keep the directions apart: "ca" signs what the edge presents, "nodes-ca" signs what
    // nodes present. A node trusts the first, and the edge is given the second as client_ca_file.
    certs_.MakeCA("ca");
    certs_.MakeCA("nodes-ca");
    certs_.Issue("edge", "ca", "edge", {"localhost"}, {"127.0.0.1"});
    certs_.Issue("node-a", "nodes-ca", "node-a", {}, {});
    // The common name is deliberately not the node's name here, so this certificate can match only
    // through its DNS name.
    certs_.Issue("node-b", "nodes-ca", "b-host", {"node-b.nodes.test"}, {});
    certs_.Issue("stranger", "", "node-a", {}, {});  // names node-a, from no known CA
    // The config sits beside the certificates, so relative names such as edge.crt in it resolve to
    // the issued files.
    path_ = certs_.dir() + "/edge.yaml";
  }
  void TearDown() override {
    // Nodes go first, so their links are gone before the edge stops. edge_ is null when start()
    // failed or when a test runs the daemon instead.
    nodes_.clear();
    if (edge_) edge_->Stop();
  }

  // listener is pasted into a YAML flow mapping, so it must be comma-separated "key: value" pairs;
  // nodes must be indented list items ending in a newline. Doubled braces are fmt's escape for
  // literal ones.
  void write(const std::string& listener, const std::string& nodes) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // load or Reload() reads it.
    std::ofstream(path_) << fmt::format(
        "node_listener: {{port: 0, heartbeat_interval_sec: 0, registration_timeout_ms: 5000, {}}}\n"
        "http: {{port: 0}}\n"
        "nodes:\n{}",
        listener, nodes);
  }
  // An ASSERT here leaves only this function, not the calling test, and edge_ then stays null.
  void start() {
    auto cfg = LoadConfigFile(path_, ProcessEnv());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    Edge::Options opts;
    // With watching off, a rewritten file takes effect when the test calls Reload(), not at some
    // moment in between.
    opts.watchFile = false;
    auto e = Edge::Start(std::move(*cfg), opts);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    edge_ = std::move(*e);
  }
  // A context that cannot be built is recorded as a failure and gives null, the same value that
  // the plain listener test passes for a node without TLS.
  std::shared_ptr<const link::TlsContext> client(link::TlsClientConfig c) {
    auto ctx = link::TlsContext::NewClient(c);
    EXPECT_TRUE(ctx.ok()) << ctx.error().Message();
    return ctx.ok() ? *ctx : nullptr;
  }
  // A node dialing with tls that registers with token; its answer, if any.
  std::optional<orvex::RegisterResponse> registerWith(std::shared_ptr<const link::TlsContext> tls,
                                                      const std::string& token) {
    // The node is kept in nodes_ so that its link outlives this call; a local one would be
    // destroyed on return.
    nodes_.push_back(std::make_unique<testing::SimNode>());
    auto& n = *nodes_.back();
    n.tls = std::move(tls);
    // An empty result covers both a failed dial and a missing answer. A refusal is an answer, with
    // accepted() false.
    if (!n.Dial(edge_->NodePort(), true, token)) return std::nullopt;
    return n.WaitRegistered();
  }

  orvex::testing::TestCerts certs_;
  std::string path_;
  std::unique_ptr<Edge> edge_;
  std::vector<std::unique_ptr<testing::SimNode>> nodes_;
};

TEST_F(NodeTls, ANodeIsRefusedWhenItsCertificateNamesAnotherNode) {
  // node-a sets no tls_client_name, so its certificate must name its id; node b asks for the DNS
  // name instead.
  write(fmt::format("tls_cert_file: edge.crt, tls_key_file: edge.key, client_ca_file: {}", certs_.Cert("nodes-ca")),
        "  - {id: node-a, token: token-a, adapters: {mock: {enabled: true}}}\n"
        "  - {id: b, token: token-b, tls_client_name: node-b.nodes.test, adapters: {mock: {enabled: true}}}\n");
  start();
  auto as = [&](const std::string& cert) {
    return client({.caFile = certs_.Cert("ca"), .certFile = certs_.Cert(cert), .keyFile = certs_.Key(cert)});
  };
  // node-b's certificate with node-a's token: refused, though the token is right.
  auto wrong = registerWith(as("node-b"), "token-a");
  // An answer is expected even here: node-b's certificate chains to nodes-ca, so TLS succeeds and
  // the refusal comes at registration.
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(wrong->accepted());
  EXPECT_EQ(wrong->reason(), "client certificate does not match node");
  EXPECT_FALSE(edge_->Service()->ResolveNode("node-a").ok());
  // The right certificates register (by common name, and by DNS name).
  auto a = registerWith(as("node-a"), "token-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->accepted()) << a->reason();
  auto b = registerWith(as("node-b"), "token-b");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->accepted()) << b->reason();
  // A certificate naming node-a from an unknown CA, or none at all, never
  // gets to register.
  for (auto tls : {as("stranger"), client({.caFile = certs_.Cert("ca")})}) {
    nodes_.push_back(std::make_unique<testing::SimNode>());
    auto& n = *nodes_.back();
    n.tls = tls;
    // Both outcomes of the dial are allowed. In TLS 1.3 a client can finish its handshake before
    // the server has judged its certificate, so the rejection may show up as a close afterwards.
    if (n.Dial(edge_->NodePort(), true, "token-a")) {
      EXPECT_TRUE(n.WaitClosed());
      EXPECT_FALSE(n.WaitRegistered(200ms).has_value());
    }
  }
  // The earlier, rightful node-a is still registered; the rejected dials with its token did not
  // displace it.
  EXPECT_EQ(edge_->Service()->ResolveNode("node-a").ok(), true);
}

TEST_F(NodeTls, AReloadServesTheNewCertificateToNewLinks) {
  // Without client_ca_file a node needs no certificate of its own, so the test is about the edge's
  // certificate alone.
  write("tls_cert_file: edge.crt, tls_key_file: edge.key", "  - {id: n1, token: token-1}\n");
  start();
  const std::string oldPin = certs_.Fingerprint("edge");
  auto first = registerWith(client({.fingerprint = oldPin}), "token-1");
  ASSERT_TRUE(first && first->accepted());

  // The files are replaced (as an operator renews a certificate), then reloaded.
  certs_.Issue("renewed", "ca", "edge", {"localhost"}, {"127.0.0.1"});
  // Certificate and key are a pair, so both are replaced before the reload. The paths in the
  // config stay the same.
  std::filesystem::copy_file(certs_.Cert("renewed"), certs_.Cert("edge"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs_.Key("renewed"), certs_.Key("edge"),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(edge_->Reload().ok());

  // Pinning the old fingerprint makes the dial itself reveal which certificate the edge serves.
  testing::SimNode stale;
  stale.tls = client({.fingerprint = oldPin});
  EXPECT_FALSE(stale.Dial(edge_->NodePort(), true, "token-1"));
  EXPECT_NE(stale.dialError.find("does not match the pinned one"), std::string::npos) << stale.dialError;
  auto renewed = registerWith(client({.fingerprint = certs_.Fingerprint("renewed")}), "token-1");
  ASSERT_TRUE(renewed && renewed->accepted());

  // A certificate that does not load refuses the reload; new links keep the
  // one that works.
  std::ofstream(certs_.Cert("edge")) << "not a certificate\n";
  auto refused = edge_->Reload();
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 is a prefix test; the reason after the path is left open.
  EXPECT_EQ(refused.error().Message().rfind("node_listener TLS: certificate file " + certs_.Cert("edge"), 0), 0u)
      << refused.error().Message();
  // Checked against the CA, since the file on disk no longer holds a certificate: what answers
  // must be the one kept in memory.
  auto again = registerWith(client({.caFile = certs_.Cert("ca")}), "token-1");
  ASSERT_TRUE(again && again->accepted());
}

TEST_F(NodeTls, APlainListenerGetsNoProviderSecretsFromAReload) {
  write("plaintext: true", "  - {id: n1, token: token-1, adapters: {mock: {enabled: true}}}\n");
  start();
  auto plain = registerWith(nullptr, "token-1");
  ASSERT_TRUE(plain && plain->accepted());
  // The file now asks for TLS and holds a secret: TLS comes only with a
  // restart, so the running plain listener would carry the secret.
  write("tls_cert_file: edge.crt, tls_key_file: edge.key",
        "  - id: n1\n    token: token-1\n    providers:\n"
        "      - {id: p, type: vllm, models: [m], health: available, capacity: 1, headers: {Authorization: Bearer up}}\n");
  auto refused = edge_->Reload();
  ASSERT_FALSE(refused.ok());
  // The whole message is compared, as it tells the operator both ways out.
  EXPECT_EQ(refused.error().Message(),
            path_ + ": node \"n1\" has provider secrets and the running node listener is plaintext (TLS takes effect "
                    "at the next start): set node_listener.allow_secrets_over_plaintext: true, or restart the edge");
  // A refused reload leaves the earlier config in force, whose first node has no secrets.
  EXPECT_FALSE(PayloadHasSecrets(edge_->Config()->nodes[0].payload));
}

TEST_F(NodeTls, AStartWithCertificateFilesThatDoNotLoadFails) {
  write("tls_cert_file: missing.crt, tls_key_file: edge.key", "  - {id: n1, token: token-1}\n");
  // Loading succeeds although missing.crt does not exist: the certificate files are read by
  // Edge::Start, not by the config loader.
  auto cfg = LoadConfigFile(path_, ProcessEnv());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Edge::Options opts;
  opts.watchFile = false;
  auto e = Edge::Start(std::move(*cfg), opts);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind("node_listener TLS: certificate file " + certs_.dir() + "/missing.crt: ", 0),
            0u)
      << e.error().Message();
}

// The real daemon: SIGHUP reloads the certificate for new links.
TEST_F(NodeTls, SighupServesTheRenewedCertificateToNewLinks) {
  // The daemon is another process, so NodePort() cannot be asked. Binding to port 0 lets the
  // kernel choose, getsockname reads the choice back, and closing releases it for the daemon.
  auto freePort = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  };
  const uint16_t nodePort = freePort();
  std::ofstream(path_) << fmt::format(
      "node_listener: {{port: {}, heartbeat_interval_sec: 0, tls_cert_file: edge.crt, tls_key_file: edge.key}}\n"
      "http: {{port: 0}}\nnodes:\n  - {{id: n1, token: token-1}}\n",
      nodePort);
  const std::string log = certs_.dir() + "/edge.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child sends stdout and stderr to the log, which the last check prints on failure. If
    // exec fails, _exit ends the child without running the test program's exit handlers.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(ORVEX_EDGE_BINARY, ORVEX_EDGE_BINARY, "--config", path_.c_str(), "--no-watch", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Dials with a pinned fingerprint and no token: the handshake alone answers which certificate is
  // served.
  auto dials = [&](const std::string& cert) {
    testing::SimNode n;
    n.tls = client({.fingerprint = certs_.Fingerprint(cert)});
    return n.Dial(nodePort, false, "");
  };
  auto until = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The predicate runs at least once, then every 20 ms until it holds or 20 seconds have passed.
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // Waits for the daemon to listen. This must come before the signal, because SIGHUP ends a
  // process that has not yet installed a handler.
  EXPECT_TRUE(until([&] { return dials("edge"); }));
  certs_.Issue("renewed", "ca", "edge", {"localhost"}, {"127.0.0.1"});
  std::filesystem::copy_file(certs_.Cert("renewed"), certs_.Cert("edge"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs_.Key("renewed"), certs_.Key("edge"),
                             std::filesystem::copy_options::overwrite_existing);
  ::kill(pid, SIGHUP);
  // Signals are handled asynchronously, so the new certificate is polled for. Once it is served, a
  // single dial is enough to show that the old pin fails.
  EXPECT_TRUE(until([&] { return dials("renewed"); }));
  EXPECT_FALSE(dials("edge"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The daemon must exit by itself with status 0; death by a signal, or 127 from a failed exec,
  // fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::ifstream(log).rdbuf();
}

}  // namespace
}  // namespace orvex::edge
