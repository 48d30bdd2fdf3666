// The real orvex-node program's safety flags: the token file's mode and the
// workspace roots are checked before the agent dials the edge.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../link/tls_test_certs.h"
#include "fake_edge.h"
#include "orvex/agent/process_runner.h"

namespace orvex::agent::testing {
namespace {

// Runs the orvex-node binary as a child process against a FakeEdge and judges it from both sides:
// exit status and output on one, the registrations, token and TLS bytes the edge recorded on the
// other. The base fixture writes a token file and leaves its mode to each test, while the TLS
// fixture adds certificates and sets the mode itself. RunNode suits runs that end on their own,
// and RunNodeUntil suits an agent that keeps retrying and has to be stopped.
constexpr const char* kToken = "tok-91ab-secret";

// Reads the program's output until it exits (bounded); false on time-out.
bool WaitExit(ChildProcess& p, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (std::chrono::steady_clock::now() < deadline) {
    // Both streams are appended to the same string, so callers can search for a message without
    // knowing which stream carried it.
    const auto st = p.Read(20ms, out, out);
    if (p.Exited()) {
      // The exit can be noticed while output is still in the pipes. Without this drain the last
      // message, often the one a test looks for, could be lost.
      while (p.Read(0ms, out, out) == ChildProcess::ReadState::kData) {
      }
      return true;
    }
    (void)st;
  }
  return false;
}

class OrvexNodeFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvex-node-flags-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tokenFile_ = dir_ + "/node.token";
    // The temporary stream closes at the end of this statement, so the token is on disk before a
    // child starts. The file's mode depends on the umask here, which is why tests set it with
    // chmod.
    std::ofstream(tokenFile_) << kToken << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs orvex-node against the edge with extra flags; the exit status text
  // and everything it wrote.
  std::pair<std::string, std::string> RunNode(FakeEdge& edge, std::vector<std::string> extra) {
    std::vector<std::string> args{"--edge", "127.0.0.1:" + std::to_string(edge.Port()), "--token-file", tokenFile_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = ChildProcess::Start({.command = ORVEX_NODE_BINARY, .args = args});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // The empty status text returned here also fails the caller's comparison with an "exit status
    // N" string.
    if (!p.ok()) return {};
    std::string out;
    EXPECT_TRUE(WaitExit(**p, &out));
    return {ChildProcess::DescribeStatus((*p)->Status()), out};
  }

  // Runs orvex-node until it has written want (bounded), then stops it with
  // SIGTERM; everything it wrote.
  std::string RunNodeUntil(FakeEdge& edge, std::vector<std::string> extra, const std::string& want) {
    std::vector<std::string> args{"--edge", "127.0.0.1:" + std::to_string(edge.Port()), "--token-file", tokenFile_,
                                  "--backoff-max-ms", "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = ChildProcess::Start({.command = ORVEX_NODE_BINARY, .args = args});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return {};
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    // Searches all the output gathered so far and not just the newest piece, because the wanted
    // text may arrive split over two reads. An early exit of the program ends the wait too.
    while (out.find(want) == std::string::npos && !(*p)->Exited() && std::chrono::steady_clock::now() < deadline) {
      (void)(*p)->Read(20ms, &out, &out);
    }
    EXPECT_NE(out.find(want), std::string::npos) << out;
    ::kill((*p)->Pid(), SIGTERM);
    // Output written while stopping is collected as well, so a caller's check that the token was
    // not printed covers the shutdown.
    EXPECT_TRUE(WaitExit(**p, &out));
    return out;
  }

  std::string dir_, tokenFile_;
};

// TLS: a CA, the edge's certificate from it (for 127.0.0.1), one for
// another address, and fake edges serving them.
class OrvexNodeTls : public OrvexNodeFlags {
 protected:
  void SetUp() override {
    OrvexNodeFlags::SetUp();
    // With an open mode the program would stop at the token file check, and the TLS cases would
    // never reach the link.
    ASSERT_EQ(::chmod(tokenFile_.c_str(), 0600), 0);
    certs_.MakeCA("ca");
    certs_.MakeCA("other-ca");
    certs_.Issue("edge", "ca", "edge.test", {"localhost"}, {"127.0.0.1"});
    certs_.Issue("wrong-host", "ca", "elsewhere.test", {"elsewhere.test"}, {"10.1.2.3"});
  }
  std::shared_ptr<const link::TlsContext> serve(const std::string& name) {
    auto ctx = link::TlsContext::NewServer({certs_.Cert(name), certs_.Key(name)});
    // On failure the test is marked failed and a null context is returned, since a function with a
    // return value cannot use ASSERT.
    EXPECT_TRUE(ctx.ok()) << ctx.error().Message();
    return ctx.ok() ? *ctx : nullptr;
  }
  orvex::testing::TestCerts certs_;
};

TEST_F(OrvexNodeTls, WithoutAWayToVerifyTheEdgeTheAgentDoesNotStart) {
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "cannot verify the edge: give --edge-ca FILE or --edge-fingerprint SHA256 (or --plaintext to dial it over "
           "plain TCP)"},
      {{"--plaintext", "--edge-ca", certs_.Cert("ca")},
       "--plaintext excludes --edge-ca, --edge-fingerprint, --client-cert and --client-key"},
      {{"--edge-fingerprint", "12:34"}, "a SHA-256 fingerprint is 64 hex digits, with or without colons"},
      {{"--edge-ca", dir_ + "/missing.crt"}, "CA file " + dir_ + "/missing.crt: "},
      {{"--edge-ca", certs_.Cert("ca"), "--client-cert", certs_.Cert("edge")},
       "a client certificate and its key go together"},
  };
  FakeEdge edge;
  edge.UseTls(serve("edge"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [status, out] = RunNode(edge, c.flags);
    EXPECT_EQ(status, "exit status 2");
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // One edge serves all the cases, so these totals show that none of the runs opened a TLS link or
  // registered.
  EXPECT_EQ(edge.TlsLinks(), 0);
  EXPECT_EQ(edge.Registrations(), 0);
}

// These agents start with valid flags and fail only on the link, so each run is stopped once the
// expected reason appears. Every case has its own edge, so a count belongs to that case alone.
TEST_F(OrvexNodeTls, AnEdgeTheAgentCannotVerifyNeverGetsTheToken) {
  struct Case {
    const char* name;
    std::string served;  // "" for a plain edge
    std::vector<std::string> flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another CA", "edge", {"--edge-ca", certs_.Cert("other-ca")},
       "certificate verify failed: unable to get local issuer certificate"},
      {"another address", "wrong-host", {"--edge-ca", certs_.Cert("ca")},
       "certificate verify failed: IP address mismatch"},
      {"another fingerprint", "edge", {"--edge-fingerprint", certs_.Fingerprint("wrong-host")},
       "does not match the pinned one"},
      {"a plain edge", "", {"--edge-ca", certs_.Cert("ca")}, "tls handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEdge edge;
    if (!c.served.empty()) edge.UseTls(serve(c.served));
    const std::string out = RunNodeUntil(edge, c.flags, c.want);
    EXPECT_EQ(edge.Registrations(), 0);
    // Stronger than the registration count: the edge read nothing at all over TLS, so the token
    // cannot have been sent there even in part.
    EXPECT_EQ(edge.TlsBytesRead(), 0u);
    EXPECT_EQ(out.find(kToken), std::string::npos);
  }
}

TEST_F(OrvexNodeTls, AVerifiedEdgeGetsTheTokenOverTls) {
  std::string bare;
  // Builds the second accepted spelling of the fingerprint: "AB:12" becomes "ab12".
  for (char ch : certs_.Fingerprint("edge")) {
    if (ch != ':') bare += static_cast<char>(std::tolower(ch));
  }
  const std::vector<std::vector<std::string>> flagSets = {
      {"--edge-ca", certs_.Cert("ca")},
      {"--edge-fingerprint", certs_.Fingerprint("edge")},
      {"--edge-fingerprint", bare},
  };
  for (const auto& flags : flagSets) {
    SCOPED_TRACE(flags[1]);
    FakeEdge edge;
    edge.UseTls(serve("edge"));
    // The refusal is what ends the run: the agent exits with status 3 after registering, so
    // RunNode returns without a signal.
    edge.Refuse("unknown token");
    auto [status, out] = RunNode(edge, flags);
    EXPECT_EQ(status, "exit status 3") << out;
    EXPECT_EQ(edge.Registrations(), 1);
    EXPECT_EQ(edge.LastToken(), kToken);
    EXPECT_GT(edge.TlsBytesRead(), 0u);
  }
}

TEST_F(OrvexNodeTls, APlaintextAgentIsNotServedByATlsEdge) {
  FakeEdge edge;
  edge.UseTls(serve("edge"));
  const std::string out = RunNodeUntil(edge, {"--plaintext"}, "reconnecting");
  EXPECT_NE(out.find("--plaintext: the link to 127.0.0.1:"), std::string::npos) << out;
  // At least one and not exactly one, because the agent may have dialed again before SIGTERM
  // reached it.
  EXPECT_GE(edge.TlsLinks(), 1);
  EXPECT_EQ(edge.Registrations(), 0);
}

TEST_F(OrvexNodeFlags, ATokenFileOthersMayReadIsRefusedUnlessAllowed) {
  FakeEdge edge;
  edge.Refuse("unknown token");
  // Set explicitly so that the mode in the expected message does not depend on the umask.
  ASSERT_EQ(::chmod(tokenFile_.c_str(), 0644), 0);
  auto [status, out] = RunNode(edge, {"--plaintext"});
  EXPECT_EQ(status, "exit status 2");
  EXPECT_NE(out.find("token file \"" + tokenFile_ + "\" is accessible by group or others (mode 0644)"),
            std::string::npos)
      << out;
  EXPECT_EQ(edge.Registrations(), 0);
  EXPECT_EQ(out.find(kToken), std::string::npos);

  // The explicit flag accepts it: the agent registers (and is refused here).
  auto [status2, out2] = RunNode(edge, {"--plaintext", "--allow-open-token-file"});
  EXPECT_EQ(status2, "exit status 3") << out2;
  // The count is still that of the same edge, so 1 means the second run registered and the first
  // did not.
  EXPECT_EQ(edge.Registrations(), 1);
  EXPECT_EQ(edge.LastToken(), kToken);
}

TEST_F(OrvexNodeFlags, AWorkspaceRootThatIsNoDirectoryStopsTheStart) {
  FakeEdge edge;
  ASSERT_EQ(::chmod(tokenFile_.c_str(), 0600), 0);
  // The first root exists and the second does not, so a check that stopped after the first root
  // would let this start pass.
  auto [status, out] = RunNode(edge, {"--plaintext", "--workspace-root", dir_, "--workspace-root", dir_ + "/missing"});
  EXPECT_EQ(status, "exit status 2");
  EXPECT_NE(out.find("workspace root \"" + dir_ + "/missing\": No such file or directory"), std::string::npos) << out;
  EXPECT_EQ(edge.Registrations(), 0);
}

}  // namespace
}  // namespace orvex::agent::testing
