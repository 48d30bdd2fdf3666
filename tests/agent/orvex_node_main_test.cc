// Starts the real orvex-node program against a simulated edge on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "fake_edge.h"
#include "orvex/agent/process_runner.h"

namespace orvex::agent::testing {
namespace {

// Drives the orvex-node binary through two whole lives: a registration the edge refuses, and one
// that is accepted, runs a request and ends on SIGTERM. The token comes from a file in the first
// and from the environment in the second. Both tests gather the output up to the exit and require
// that the token is not in it.
constexpr const char* kToken = "tok-5f1e-secret";

// Reads the program's output until it exits (bounded); false on time-out.
bool WaitExit(ChildProcess& p, std::string* out, std::string* err) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (std::chrono::steady_clock::now() < deadline) {
    // Closed pipes alone are not enough, since the caller reads the exit status next and needs the
    // process to have ended.
    if (p.Read(20ms, out, err) == ChildProcess::ReadState::kClosed && p.Exited()) return true;
    if (p.Exited()) {
      // Empties what was written just before the exit, so that searches of the output see all of
      // it.
      while (p.Read(0ms, out, err) == ChildProcess::ReadState::kData) {
      }
      return true;
    }
  }
  return false;
}

TEST(OrvexNodeProgram, RefusedRegistrationExitsWithStatus3AndNeverPrintsTheToken) {
  FakeEdge edge;
  edge.Refuse("unknown token");
  char tmpl[] = "/tmp/orvex-node-token-XXXXXX";
  // mkstemp creates the file with mode 0600, so no flag for an open token file is needed.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string line = std::string(kToken) + "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
  auto p = ChildProcess::Start({.command = ORVEX_NODE_BINARY,
                                .args = {"--edge", "127.0.0.1:" + std::to_string(edge.Port()), "--plaintext",
                                         "--token-file", tmpl}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::string out, err;
  ASSERT_TRUE(WaitExit(**p, &out, &err));
  ::unlink(tmpl);
  EXPECT_EQ(ChildProcess::DescribeStatus((*p)->Status()), "exit status 3");
  EXPECT_EQ(edge.Registrations(), 1);
  EXPECT_EQ(edge.LastToken(), kToken);
  EXPECT_NE((out + err).find("unknown token"), std::string::npos) << out << err;
  EXPECT_EQ((out + err).find(kToken), std::string::npos);
}

TEST(OrvexNodeProgram, RunsWorkAndStopsCleanlyOnSigterm) {
  orvex::NodeConfigPayload payload;
  *payload.add_adapters() = MockConfig();
  FakeEdge edge(payload);
  auto p = ChildProcess::Start({.command = ORVEX_NODE_BINARY,
                                .args = {"--edge", "127.0.0.1:" + std::to_string(edge.Port()), "--plaintext"},
                                .env = {std::string("ORVEX_NODE_TOKEN=") + kToken}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return edge.Registrations() == 1 && edge.Link() != nullptr; }));
  // Sending is retried until it succeeds, as the lambda runs again for as long as Send reports an
  // error.
  ASSERT_TRUE(WaitUntil([&] { return edge.Send(MakeRun("r1", "mock", "", "from the binary")).ok(); }));
  auto evs = edge.WaitRunEnd("r1");
  ASSERT_FALSE(evs.empty());
  // Waiting for the run's last event before the signal keeps the shutdown from racing with the
  // run.
  EXPECT_EQ(evs.back().type(), "complete");

  ASSERT_EQ(::kill((*p)->Pid(), SIGTERM), 0);
  std::string out, err;
  ASSERT_TRUE(WaitExit(**p, &out, &err));
  EXPECT_EQ(ChildProcess::DescribeStatus((*p)->Status()), "exit status 0");
  // The output is read only from the signal onwards, but the pipes have kept what was written
  // earlier, so the whole run is searched.
  EXPECT_EQ((out + err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace orvex::agent::testing
