// The real orvex-node program's safety flags: the token file's mode and the
// workspace roots are checked before the agent dials the edge.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_edge.h"
#include "orvex/agent/process_runner.h"

namespace orvex::agent::testing {
namespace {

constexpr const char* kToken = "tok-91ab-secret";

// Reads the program's output until it exits (bounded); false on time-out.
bool WaitExit(ChildProcess& p, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto st = p.Read(20ms, out, out);
    if (p.Exited()) {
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
    char tmpl[] = "/tmp/orvex-node-flags-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tokenFile_ = dir_ + "/node.token";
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
    if (!p.ok()) return {};
    std::string out;
    EXPECT_TRUE(WaitExit(**p, &out));
    return {ChildProcess::DescribeStatus((*p)->Status()), out};
  }

  std::string dir_, tokenFile_;
};

TEST_F(OrvexNodeFlags, ATokenFileOthersMayReadIsRefusedUnlessAllowed) {
  FakeEdge edge;
  edge.Refuse("unknown token");
  ASSERT_EQ(::chmod(tokenFile_.c_str(), 0644), 0);
  auto [status, out] = RunNode(edge, {});
  EXPECT_EQ(status, "exit status 2");
  EXPECT_NE(out.find("token file \"" + tokenFile_ + "\" is accessible by group or others (mode 0644)"),
            std::string::npos)
      << out;
  EXPECT_EQ(edge.Registrations(), 0);
  EXPECT_EQ(out.find(kToken), std::string::npos);

  // The explicit flag accepts it: the agent registers (and is refused here).
  auto [status2, out2] = RunNode(edge, {"--allow-open-token-file"});
  EXPECT_EQ(status2, "exit status 3") << out2;
  EXPECT_EQ(edge.Registrations(), 1);
  EXPECT_EQ(edge.LastToken(), kToken);
}

TEST_F(OrvexNodeFlags, AWorkspaceRootThatIsNoDirectoryStopsTheStart) {
  FakeEdge edge;
  ASSERT_EQ(::chmod(tokenFile_.c_str(), 0600), 0);
  auto [status, out] = RunNode(edge, {"--workspace-root", dir_, "--workspace-root", dir_ + "/missing"});
  EXPECT_EQ(status, "exit status 2");
  EXPECT_NE(out.find("workspace root \"" + dir_ + "/missing\": No such file or directory"), std::string::npos) << out;
  EXPECT_EQ(edge.Registrations(), 0);
}

}  // namespace
}  // namespace orvex::agent::testing
