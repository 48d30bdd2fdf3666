/*
 * Exercises ChildProcess with small system programs: how arguments, input, environment and working
 * directory reach the child, how start failures are reported, and how a child is ended. The usual
 * order is to start, read until both pipes close, wait for the exit and only then look at the
 * status, because closed pipes do not prove that the process is gone.
 */
#include "orvex/agent/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace orvex::agent {
namespace {

using namespace std::chrono_literals;

// Reads until both output pipes end (bounded).
void ReadAll(ChildProcess& p, std::string* out, std::string* err) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Read(50ms, out, err) == ChildProcess::ReadState::kClosed) return;
  }
}

bool WaitExit(ChildProcess& p) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!p.Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ChildProcess, RunsWithoutAShellAndReportsItsOutputAndStatus) {
  // The command has no slash, so it must be found through PATH. A shell would have expanded $HOME
  // and the backquotes.
  ProcessSpec spec{.command = "printf", .args = {"%s|%s", "a b", "$HOME;`x`"}, .env = {"ORVEX_X=1"}};
  auto p = ChildProcess::Start(spec);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::string out, err;
  ReadAll(**p, &out, &err);
  ASSERT_TRUE(WaitExit(**p));
  EXPECT_EQ(out, "a b|$HOME;`x`");  // arguments are passed as they are
  EXPECT_TRUE(WIFEXITED((*p)->Status()));
  EXPECT_EQ(WEXITSTATUS((*p)->Status()), 0);
}

TEST(ChildProcess, FeedsStandardInputAndSeesTheEnvironment) {
  ProcessSpec spec{.command = "/bin/sh", .args = {"-c", "cat; echo \"$ORVEX_X\" >&2; exit 4"}, .env = {"ORVEX_X=yes"}};
  // cat echoes its input, so output has to be drained while input is still being fed. Writing all
  // 200000 bytes first would fill both pipes and block both sides.
  spec.stdinData = std::string(200000, 'z');  // more than a pipe holds
  auto p = ChildProcess::Start(spec);
  ASSERT_TRUE(p.ok());
  std::string out, err;
  ReadAll(**p, &out, &err);
  ASSERT_TRUE(WaitExit(**p));
  EXPECT_EQ(out.size(), 200000u);
  EXPECT_EQ(err, "yes\n");
  EXPECT_EQ(ChildProcess::DescribeStatus((*p)->Status()), "exit status 4");
}

TEST(ChildProcess, StartFailuresAreErrors) {
  struct Case {
    ProcessSpec spec;
    std::string error;
  } cases[] = {
      {{.command = "no-such-program-orvex"}, "start \"no-such-program-orvex\": executable file not found in $PATH"},
      {{.command = "/etc/passwd"}, "start \"/etc/passwd\": Permission denied"},
      {{.command = ""}, "start \"\": empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.command);
    auto p = ChildProcess::Start(c.spec);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

TEST(ChildProcess, TerminateEndsAProgramThatIgnoresSigterm) {
  // "ready" is printed after the trap is set. Waiting for it ensures that SIGTERM is already
  // ignored when Terminate is called.
  ProcessSpec spec{.command = "/bin/sh", .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}};
  auto p = ChildProcess::Start(spec);
  ASSERT_TRUE(p.ok());
  std::string out, err;
  while (out.empty()) ASSERT_NE((*p)->Read(5s, &out, &err), ChildProcess::ReadState::kClosed);
  const pid_t pid = (*p)->Pid();
  (*p)->Terminate(100ms);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: no such process, not even a zombie
  // Signal 9 is SIGKILL, so the child outlived the 100 ms of grace and was then killed.
  EXPECT_EQ(ChildProcess::DescribeStatus((*p)->Status()), "killed by signal 9");
}

TEST(ChildProcess, DestructorEndsAndReapsARunningProgram) {
  pid_t pid = 0;
  {
    auto p = ChildProcess::Start({.command = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(p.ok());
    pid = (*p)->Pid();
  }
  // Signal 0 only asks whether the pid exists. A zombie would still be found, so -1 means the
  // destructor also reaped the child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace orvex::agent

namespace orvex::agent {
namespace {

TEST(ChildProcess, RunsInTheGivenWorkingDirectoryOrSaysWhyNot) {
  auto p = ChildProcess::Start({.command = "/bin/pwd", .workdir = "/tmp"});
  ASSERT_TRUE(p.ok());
  std::string out, err;
  ReadAll(**p, &out, &err);
  EXPECT_EQ(out, "/tmp\n");

  // The directory change fails on the way to running the program, yet it must come back as an
  // error from Start and not as a child that exits early.
  auto bad = ChildProcess::Start({.command = "/bin/pwd", .workdir = "/nonexistent-dir"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "start \"/bin/pwd\": chdir \"/nonexistent-dir\": No such file or directory");
}

}  // namespace
}  // namespace orvex::agent
