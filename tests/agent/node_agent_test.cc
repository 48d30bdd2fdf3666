/*
 * Drives a real agent in this process against a fake edge and checks what comes back over the
 * link. The fixture starts the edge with a node configuration, then the agent on the edge's port,
 * and waits until the two are connected. A test then sends runs, tunnels, commands or cancels
 * through the edge and reads the answers back by run or tunnel id, with waits because they arrive
 * on other threads. Shell scripts write their pids to a scratch directory, so a test can check
 * from outside that a process has ended. Steps that depend on timing wait for a visible state,
 * such as a first word or a count of work in flight, before they go on.
 */
#include "orvex/agent/node_agent.h"

#include <gtest/gtest.h>

#include <future>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <nlohmann/json.hpp>

#include "fake_edge.h"

namespace orvex::agent::testing {
namespace {

// True when no live process has this pid (gone, or a zombie of someone else).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the pid can be signalled. Any failure counts
  // as gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter stands two places after the parenthesis that closes the command name: in "123
  // (sh) Z 1" that is index 7, so the state is at index 9. The search runs from the end because
  // the name may itself contain a parenthesis. An empty line, left when the process vanished after
  // the check above, gives npos and counts as gone.
  auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Polls because the shell creates the file before echo has written to it, so an early read can
// find it missing or empty. If no number turns up in time the result is 0, which callers must rule
// out before they use it as a pid.
pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  WaitUntil([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// Joins the text of the delta events in order, so a comparison does not depend on how the output
// was cut into events. Other event types are skipped.
std::string Deltas(const std::vector<orvex::RunEvent>& evs) {
  std::string s;
  for (const auto& e : evs) {
    if (e.type() == "delta") s += e.delta();
  }
  return s;
}

// Tests expect exactly 1 here, which catches a run that ends twice as well as one that never ends.
int TerminalCount(const std::vector<orvex::RunEvent>& evs) {
  int n = 0;
  for (const auto& e : evs) n += FakeEdge::Terminal(e.type()) ? 1 : 0;
  return n;
}

// A scratch directory removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvex-agent-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // A test's local variables are destroyed before TearDown, so the directory goes while the
  // fixture's agent still exists.
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// With an empty mode the prompt reaches the command as an argument: at the end, or where an
// argument contains {prompt}. The tests also use "stdin", which feeds it to standard input, and
// "usage", which marks a usage command.
orvex::CLIProfileConfig Profile(std::string command, std::vector<std::string> args, std::string mode = "") {
  orvex::CLIProfileConfig p;
  p.set_command(std::move(command));
  for (auto& a : args) p.add_args(std::move(a));
  p.set_mode(std::move(mode));
  return p;
}

// /bin/echo prints a "--" as it is: its profiles leave out the "--" before
// the prompt.
orvex::CLIProfileConfig NoDoubleDash(orvex::CLIProfileConfig p) {
  p.set_no_double_dash(true);
  return p;
}

// Builds one enabled adapter, addressed as "cli", that holds all the given profiles. A run picks
// its profile by the map key.
orvex::AdapterConfig CliConfig(const std::map<std::string, orvex::CLIProfileConfig>& profiles) {
  orvex::AdapterConfig a;
  a.set_type("cli");
  a.set_enabled(true);
  for (const auto& [name, p] : profiles) (*a.mutable_cli()->mutable_profiles())[name] = p;
  return a;
}

orvex::NodeConfigPayload Payload(std::vector<orvex::AdapterConfig> adapters, int concurrency = 4) {
  orvex::NodeConfigPayload p;
  for (auto& a : adapters) *p.add_adapters() = std::move(a);
  p.mutable_runtime()->set_concurrency(concurrency);
  return p;
}

class NodeAgentTest : public ::testing::Test {
 protected:
  // The edge comes first because the agent needs its port. The tweak can change the agent's
  // options, for example to replace its thread starter.
  void Connect(orvex::NodeConfigPayload payload, const std::function<void(AgentOptions&)>& tweak = nullptr) {
    edge_ = std::make_unique<FakeEdge>(std::move(payload));
    runner_ = std::make_unique<AgentRunner>(edge_->Port(), "secret-token", tweak);
    ASSERT_TRUE(WaitUntil([&] { return runner_->agent().Connected(); }));
  }
  // The agent goes before the edge, so it does not see a lost link and start reconnecting during
  // the clean-up. Resetting an empty pointer does nothing, so this also holds when Connect was
  // never called.
  void TearDown() override {
    runner_.reset();
    edge_.reset();
  }
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<AgentRunner> runner_;
};

// The agent must exit by itself here, without a call to Stop. A count of one registration tells a
// refusal from a lost link, after which the agent does try again.
TEST(NodeAgentRegistration, RefusedRegistrationEndsWithStatus3AndNoRetry) {
  FakeEdge edge;
  edge.Refuse("unknown token");
  AgentRunner runner(edge.Port(), "the-token");
  ASSERT_TRUE(runner.WaitExit());
  EXPECT_EQ(runner.rc(), kExitRefused);
  EXPECT_EQ(edge.Registrations(), 1);
  EXPECT_EQ(edge.LastToken(), "the-token");
}

TEST_F(NodeAgentTest, AcceptedRegistrationTakesIdentityAndStopReturnsZero) {
  Connect(Payload({MockConfig()}));
  // The test gives the agent just a port and a token, so these names can only have come from the
  // edge's answer.
  EXPECT_EQ(runner_->agent().Identity().nodeId, "node-a");
  EXPECT_EQ(runner_->agent().Identity().alias, "alpha");
  EXPECT_EQ(runner_->Stop(), 0);
}

TEST_F(NodeAgentTest, MockRunStreamsThePromptWordByWordThenCompletes) {
  Connect(Payload({MockConfig()}));
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "mock", "", "hello big world")).ok());
  auto evs = edge_->WaitRunEnd("r1");
  // Three words make three deltas and one complete event. Each word keeps its trailing space, so
  // the joined deltas give back the prompt, and the usage counts words: 3 in and 3 out.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].delta(), "hello ");
  EXPECT_EQ(evs[1].delta(), "big ");
  EXPECT_EQ(evs[2].delta(), "world");
  EXPECT_EQ(evs[3].type(), "complete");
  EXPECT_EQ(evs[3].usage().input_tokens(), 3);
  EXPECT_EQ(evs[3].usage().output_tokens(), 3);
  for (const auto& e : evs) {
    EXPECT_EQ(e.run_id(), "r1");
    EXPECT_EQ(e.node_id(), "node-a");
    EXPECT_EQ(e.node_alias(), "alpha");
    EXPECT_EQ(e.session_id(), "sess-1");
    EXPECT_TRUE(e.background());
    EXPECT_GT(e.timestamp(), 0);
  }
}

TEST_F(NodeAgentTest, RunForAnUnknownAdapterEndsWithOneError) {
  Connect(Payload({MockConfig()}));
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "nosuch", "", "x")).ok());
  auto evs = edge_->WaitRunEnd("r1");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type(), "error");
  EXPECT_EQ(evs[0].error(), "adapter \"nosuch\" is not configured on this node");
}

TEST_F(NodeAgentTest, CliProfilesEndWithTheRightEvent) {
  // With exec the sleep takes over the shell's process instead of running as its child. This
  // profile prints nothing, so the start-up limit applies; the next one prints a line first, so
  // the response limit does.
  auto stuck = Profile("/bin/sh", {"-c", "exec sleep 30"});
  stuck.set_startup_idle_timeout_ms(200);
  auto quiet = Profile("/bin/sh", {"-c", "echo first; exec sleep 30"});
  quiet.set_response_idle_timeout_ms(200);
  // The marker ends the run as complete although the process would sleep on for 30 s. The marker
  // line itself is not part of the output.
  auto marked = Profile("/bin/sh", {"-c", "echo hello; echo DONE; exec sleep 30"});
  marked.mutable_completion_marker()->set_line("DONE");
  auto regexMarked = Profile("/bin/sh", {"-c", "echo one; echo '<<end 7>>'; exec sleep 30"});
  regexMarked.mutable_completion_marker()->set_regex("^<<end [0-9]+>>$");
  // In the utf8 profile octal 303 and 251 are the bytes C3 A9, one two-byte character written 0.2
  // s apart, so a reader that decodes each piece alone would break it. Octal 377 is FF, which
  // never occurs in UTF-8 and comes out as the replacement character U+FFFD.
  Connect(Payload({CliConfig({
      {"echo", NoDoubleDash(Profile("/bin/echo", {"said:"}))},
      {"placeholder", Profile("/bin/echo", {"[{prompt}]", "tail"})},
      {"stdin", Profile("cat", {}, "stdin")},
      {"fails", Profile("/bin/sh", {"-c", "echo partial; echo oops >&2; exit 3"})},
      {"missing", Profile("/nonexistent/tool", {})},
      {"stuck", stuck},
      {"quiet", quiet},
      {"marked", marked},
      {"regex", regexMarked},
      {"utf8", Profile("/bin/sh", {"-c", "printf '\\303'; sleep 0.2; printf '\\251 \\377\\n'"})},
  })}));
  // Output printed before a failure is still delivered, as "fails" and "quiet" show. The text that
  // "fails" writes to standard error goes into the error, not into the output. A program that
  // cannot be started is also reported as an ordinary run error.
  struct Case {
    std::string profile, type, output, error;
  } cases[] = {
      {"echo", "complete", "said: two words\n", ""},
      {"placeholder", "complete", "[two words] tail\n", ""},
      {"stdin", "complete", "two words", ""},
      {"fails", "error", "partial\n", "exit status 3: oops"},
      {"missing", "error", "", "start \"/nonexistent/tool\": No such file or directory"},
      {"stuck", "error", "", "no output within the start-up idle time-out (200ms)"},
      {"quiet", "error", "first\n", "no output within the response idle time-out (200ms)"},
      {"marked", "complete", "hello\n", ""},
      {"regex", "complete", "one\n", ""},
      {"utf8", "complete", "\u00e9 \ufffd\n", ""},  // a character split by the pipe, an invalid byte
  };
  // The runs are all sent before the first is awaited, so they can overlap, and each result is
  // found by its run id.
  for (const auto& c : cases) {
    ASSERT_TRUE(edge_->Send(MakeRun("run-" + c.profile, "cli", c.profile, "two words")).ok());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto evs = edge_->WaitRunEnd("run-" + c.profile);
    ASSERT_FALSE(evs.empty());
    // One terminal event in total, together with the type check on the last event, proves that
    // nothing follows the end of the run.
    EXPECT_EQ(TerminalCount(evs), 1);
    EXPECT_EQ(evs.back().type(), c.type);
    EXPECT_EQ(evs.back().error(), c.error);
    EXPECT_EQ(Deltas(evs), c.output);
  }
}

TEST_F(NodeAgentTest, CancelEndsTheChildProcessAndItsGroup) {
  TempDir dir;
  // The shell puts a sleep in the background and waits for it, so two processes must end. Killing
  // the shell alone would leave the sleep running. The child's pid is written first, so it is
  // there once the shell's own pid can be read.
  const std::string script = "sleep 30 & echo $! > " + dir.path + "/child; echo $$ > " + dir.path + "/pid; wait";
  Connect(Payload({CliConfig({{"sleeper", Profile("/bin/sh", {"-c", script})}})}));
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "cli", "sleeper", "")).ok());
  pid_t pid = ReadPid(dir.path + "/pid");
  pid_t child = ReadPid(dir.path + "/child");
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(ProcessGone(pid));

  orvex::CancelRequest cancel;
  cancel.set_run_id("r1");
  cancel.set_action(orvex::CANCEL_ACTION_CANCEL_RUN);
  ASSERT_TRUE(edge_->Send(cancel).ok());
  auto evs = edge_->WaitRunEnd("r1");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().type(), "cancelled");
  EXPECT_EQ(TerminalCount(evs), 1);
  // The shell is the agent's direct child and must be gone by the time the run is reported
  // cancelled. The sleep is the shell's child, which the agent cannot wait for itself, so its end
  // is polled.
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); }));
}

TEST_F(NodeAgentTest, TerminateSessionCancelsEveryRunOfTheSession) {
  // Twelve words at 200 ms keep each run busy for about 2.4 s, long enough for the cancel to find
  // both in flight.
  Connect(Payload({MockConfig(200)}));
  ASSERT_TRUE(edge_->Send(MakeRun("a", "mock", "", "w w w w w w w w w w w w")).ok());
  ASSERT_TRUE(edge_->Send(MakeRun("b", "mock", "", "w w w w w w w w w w w w")).ok());
  ASSERT_TRUE(WaitUntil([&] { return runner_->agent().WorkInFlight() == 2; }));
  orvex::CancelRequest cancel;
  // The cancel carries no run id; both runs are found through the session they share.
  cancel.set_session_id("sess-1");
  cancel.set_action(orvex::CANCEL_ACTION_TERMINATE_SESSION);
  ASSERT_TRUE(edge_->Send(cancel).ok());
  EXPECT_EQ(edge_->WaitRunEnd("a").back().type(), "cancelled");
  EXPECT_EQ(edge_->WaitRunEnd("b").back().type(), "cancelled");
}

TEST_F(NodeAgentTest, StopCancelsRunningWorkAndEndsItsProcess) {
  TempDir dir;
  Connect(Payload({CliConfig({{"sleeper", Profile("/bin/sh", {"-c", "echo $$ > " + dir.path + "/pid; exec sleep 30"})}})}));
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "cli", "sleeper", "")).ok());
  pid_t pid = ReadPid(dir.path + "/pid");
  ASSERT_GT(pid, 0);
  // The process is checked right after Stop returns, without polling, so Stop has to wait for the
  // work it cancels.
  EXPECT_EQ(runner_->Stop(), 0);
  EXPECT_TRUE(ProcessGone(pid));
  auto evs = edge_->WaitRunEnd("r1");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().type(), "cancelled");
}

// A thread starter the test controls: it records every start, can hold
// one back until released, and can refuse some as the system would.
class Starter {
 public:
  using Task = std::shared_ptr<base::ThreadCache::Task>;
  // The returned function captures this object, so the Starter must outlive each start the agent
  // makes through it.
  std::function<Task(std::function<void()>)> Fn() {
    return [this](std::function<void()> fn) -> Task {
      int n;
      {
        std::unique_lock lk(mu_);
        // Starts are numbered from 1 in the order they arrive. The count rises before a start is
        // held or refused, so Calls() also includes one that is still waiting.
        n = ++calls_;
        cv_.notify_all();
        // Waiting gives up the lock, which lets Release and Calls get in meanwhile. The 20 s limit
        // keeps a test that never releases from hanging.
        if (n == holdCall_) cv_.wait_for(lk, 20s, [&] { return released_; });
        if (refuse_.count(n)) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
      }
      // The lock is already released here, so starting the thread does not hold up Calls or
      // another start.
      return base::ThreadCache::Default().Run(std::move(fn));
    };
  }
  // Hold and Refuse write without the lock, so call them before the agent runs.
  void Hold(int call) { holdCall_ = call; }
  void Refuse(int call) { refuse_.insert(call); }
  void Release() {
    std::lock_guard lk(mu_);
    // The flag stays set, so a release that comes before the held start still lets it through.
    released_ = true;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  // Zero means no start is held, because the numbering begins at 1.
  int holdCall_ = 0;
  bool released_ = false;
  std::set<int> refuse_;
};

// Stop while the link's receive thread is still starting a run and another
// run waits behind it: the ending session cancels the first, and the one
// that arrives after the session ended never starts (it would run a program
// for a link that is gone, and stopping would wait for it).
TEST_F(NodeAgentTest, RunQueuedBehindTheEndOfTheSessionNeverStarts) {
  TempDir dir;
  Starter starter;
  starter.Hold(1);
  Connect(Payload({MockConfig(/*wordDelayMs=*/200),
                   CliConfig({{"late", Profile("/bin/sh", {"-c", "echo $$ > " + dir.path + "/late; exec sleep 30"})}})}),
          [&](AgentOptions& o) { o.startThread = starter.Fn(); });
  ASSERT_TRUE(edge_->Send(MakeRun("first", "mock", "", "a b c d e f g h")).ok());
  ASSERT_TRUE(edge_->Send(MakeRun("late", "cli", "late", "")).ok());
  ASSERT_TRUE(WaitUntil([&] { return starter.Calls() == 1; }));  // the receive thread holds "first"
  // This asks the agent itself to stop, since the test has to go on while the receive thread is
  // still held. The exit status is collected after the release.
  runner_->agent().Stop();
  ASSERT_TRUE(WaitUntil([&] { return !runner_->agent().Connected(); }));  // the session is ending
  starter.Release();
  EXPECT_EQ(runner_->Stop(), 0);
  // The count is still 1, so "late" never reached the thread starter. The missing file and the
  // empty event list below confirm it from the outside.
  EXPECT_EQ(starter.Calls(), 1);
  EXPECT_FALSE(std::ifstream(dir.path + "/late").good());
  // The agent wrote the end of "first" before it closed the link; the edge
  // reads it on its own thread, maybe after Stop returned.
  auto first = edge_->WaitRunEnd("first");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().type(), "cancelled");
  EXPECT_TRUE(edge_->Events("late").empty());
}

// A thread the system refuses ends that piece of work with an error naming
// the cause; the agent goes on serving.
TEST_F(NodeAgentTest, RefusedThreadEndsTheWorkWithAnErrorAndTheAgentKeepsServing) {
  Starter starter;
  // Start 1 is the run r1 and start 2 is the tunnel, so each takes exactly one start. An extra
  // start before either of them would shift these numbers.
  starter.Refuse(1);
  starter.Refuse(2);
  Connect(Payload({MockConfig()}), [&](AgentOptions& o) { o.startThread = starter.Fn(); });
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "mock", "", "hello")).ok());
  auto evs = edge_->WaitRunEnd("r1");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type(), "error");
  // The text after the agent's own prefix is what system_error builds: the given message, a colon
  // and the system's text for EAGAIN.
  EXPECT_EQ(evs[0].error(), "cannot start a thread for the run: thread refused: Resource temporarily unavailable");

  orvex::ProviderTunnelRequest t;
  t.set_run_id("r2");
  t.set_tunnel_id("t2");
  t.set_adapter("mock");
  t.set_method("GET");
  t.set_path("/v1/models");
  ASSERT_TRUE(edge_->Send(t).ok());
  auto frames = edge_->WaitTunnelEnd("t2");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(frames[0].error(), "cannot start a thread for the tunnel: thread refused: Resource temporarily unavailable");

  // This is the third start, which is not refused, so the same agent on the same link completes
  // it.
  ASSERT_TRUE(edge_->Send(MakeRun("r3", "mock", "", "still here")).ok());
  auto ok = edge_->WaitRunEnd("r3");
  EXPECT_EQ(ok.back().type(), "complete");
  EXPECT_EQ(Deltas(ok), "still here");
  EXPECT_TRUE(runner_->agent().Connected());
}

TEST_F(NodeAgentTest, RunTimeOutEndsTheRunWithAnError) {
  Connect(Payload({CliConfig({{"sleeper", Profile("/bin/sh", {"-c", "exec sleep 30"})}})}));
  // The limit of 1 s is far below the 30 s sleep. The program prints nothing, so the error is the
  // run's single event.
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "cli", "sleeper", "", /*timeoutSec=*/1)).ok());
  auto evs = edge_->WaitRunEnd("r1");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type(), "error");
  EXPECT_EQ(evs[0].error(), "run timed out after 1s");
}

TEST_F(NodeAgentTest, CapacityGuardQueuesThenRefusesWithErrors) {
  // One slot, one waiting place, 2 s of waiting. r1 holds the slot for 4.5 s,
  // so r2 waits its whole time out; the waiting time leaves a loaded machine
  // room to see r2 queued and send r3 while r2 still waits.
  Connect(Payload({MockConfig(/*wordDelayMs=*/150, /*capacity=*/1, /*maxQueue=*/1, /*queueTimeoutMs=*/2000)}));
  // Builds 30 words with no leading space; at 150 ms each they take the 4.5 s named above.
  std::string words;
  for (int i = 0; i < 30; ++i) words += i == 0 ? "w" : " w";
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "mock", "", words)).ok());
  // The first word shows that r1 has the slot. Without this wait r2 might take it and r1 would be
  // the one to queue.
  ASSERT_TRUE(WaitUntil([&] { return !edge_->Events("r1").empty(); }));
  ASSERT_TRUE(edge_->Send(MakeRun("r2", "mock", "", "x")).ok());
  ASSERT_TRUE(WaitUntil([&] { return runner_->agent().WorkInFlight() == 2; }));
  // r2 waits in the queue: capabilities shows it.
  ASSERT_TRUE(WaitUntil([&] {
    // Two pieces of work in flight do not yet prove that r2 has entered the queue, so the snapshot
    // is polled until it reports one waiting. Sent earlier, r3 could take the waiting place
    // itself.
    orvex::NodeCommandRequest req;
    req.set_type(orvex::NODE_COMMAND_TYPE_CAPABILITIES);
    auto res = edge_->Command(req);
    return res.ok() && (*res)->provider_snapshots_size() == 1 && (*res)->provider_snapshots(0).queued() == 1;
  }));
  ASSERT_TRUE(edge_->Send(MakeRun("r3", "mock", "", "y")).ok());
  auto r3 = edge_->WaitRunEnd("r3");
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(r3[0].error(), "adapter \"mock\": queue is full");
  auto r2 = edge_->WaitRunEnd("r2");
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].error(), "adapter \"mock\": queue timeout");
  EXPECT_EQ(edge_->WaitRunEnd("r1").back().type(), "complete");
}

TEST_F(NodeAgentTest, CommandsAnswerAndUnknownTypesGetAnError) {
  // Ten words at 100 ms keep the run going for about a second, and the session list and usage
  // checks below must find it still in flight.
  Connect(Payload({MockConfig(100)}));
  ASSERT_TRUE(edge_->Send(MakeRun("slow", "mock", "", "a b c d e f g h i j")).ok());
  // Its first word is out: it holds its slot.
  ASSERT_TRUE(WaitUntil([&] { return !edge_->Events("slow").empty(); }));

  // One request object serves all the steps, so a field set earlier, such as the adapter, stays
  // set in the later ones.
  orvex::NodeCommandRequest req;
  req.set_request_id("caps-1");
  req.set_type(orvex::NODE_COMMAND_TYPE_CAPABILITIES);
  auto caps = edge_->Command(req);
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_EQ((*caps)->request_id(), "caps-1");
  EXPECT_EQ((*caps)->error(), "");
  ASSERT_EQ((*caps)->provider_snapshots_size(), 1);
  EXPECT_EQ((*caps)->provider_snapshots(0).adapter(), "mock");
  EXPECT_EQ((*caps)->provider_snapshots(0).capacity(), 4);
  EXPECT_EQ((*caps)->provider_snapshots(0).status(), "available");

  req.set_type(orvex::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
  auto transport = edge_->Command(req);
  ASSERT_TRUE(transport.ok());
  EXPECT_EQ((*transport)->result().at("connected"), "true");
  EXPECT_EQ((*transport)->result().at("node_id"), "node-a");

  req.set_type(orvex::NODE_COMMAND_TYPE_SESSION_LIST);
  auto sessions = edge_->Command(req);
  ASSERT_TRUE(sessions.ok());
  // The key is "session." followed by the session id, and the value is the id of its run.
  EXPECT_EQ((*sessions)->result().at("session.sess-1"), "slow");

  req.set_type(orvex::NODE_COMMAND_TYPE_USAGE_STATUS);
  req.set_adapter("mock");
  auto usage = edge_->Command(req);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ((*usage)->error(), "");
  EXPECT_EQ((*usage)->usage_status().metadata().at("in_flight"), "1");

  // An unknown adapter is reported inside the response; the command call itself still succeeds.
  req.set_adapter("nosuch");
  auto badUsage = edge_->Command(req);
  ASSERT_TRUE(badUsage.ok());
  EXPECT_EQ((*badUsage)->error(), "adapter \"nosuch\" is not configured on this node");

  req.set_type(orvex::NODE_COMMAND_TYPE_OLLAMA_API);
  auto unknown = edge_->Command(req);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ((*unknown)->error(), "unsupported node command type NODE_COMMAND_TYPE_OLLAMA_API");
}

// A profile in mode "usage" is the usage command: its output comes back
// verbatim; a failure or a time-out is the response's error. A slow usage
// command never holds up the other commands on the link.
TEST_F(NodeAgentTest, UsageCommandsRunOffTheReceiveThread) {
  Connect(Payload({CliConfig({
      {"usage", Profile("/bin/sh", {"-c", "printf 'daily: 3/100\\nweekly: 9/500\\n'"}, "usage")},
      {"failing", Profile("/bin/sh", {"-c", "echo boom >&2; exit 3"}, "usage")},
      {"stuck", Profile("/bin/sh", {"-c", "exec sleep 30"}, "usage")},
      {"plain", Profile("/bin/echo", {})},
  })}));
  // Command blocks until the response arrives, so the stuck call needs its own thread. On an early
  // return the future's destructor waits for that call, which keeps the captured references valid.
  auto usageOf = [&](const std::string& target, int timeoutSec) {
    orvex::NodeCommandRequest req;
    req.set_type(orvex::NODE_COMMAND_TYPE_USAGE_STATUS);
    req.set_adapter("cli");
    req.set_target(target);
    req.set_timeout_sec(timeoutSec);
    return edge_->Command(req);
  };
  // The stuck command's time out leaves a loaded machine room to answer the
  // capabilities command below before it.
  auto stuck = std::async(std::launch::async, [&] { return usageOf("stuck", 6); });
  // While the stuck command runs, the link answers other commands.
  ASSERT_TRUE(WaitUntil([&] { return runner_->agent().WorkInFlight() == 1; }));
  orvex::NodeCommandRequest caps;
  caps.set_type(orvex::NODE_COMMAND_TYPE_CAPABILITIES);
  auto capsRes = edge_->Command(caps);
  ASSERT_TRUE(capsRes.ok());
  // A wait of zero seconds just asks for the state: timeout means the stuck command is still
  // running after capabilities was answered.
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  struct tc {
    std::string target;
    std::string rawOutput;
    std::string error;
  };
  for (const auto& t : std::vector<tc>{
           {"usage", "daily: 3/100\nweekly: 9/500\n", ""},
           {"failing", "", "usage command \"failing\": exit status 3: boom"},
           {"plain", "", ""},  // not a usage command: the adapter's counters
       }) {
    SCOPED_TRACE(t.target);
    auto res = usageOf(t.target, 10);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    // A failing usage command gives an error made of the profile name, the exit status and its
    // standard error. The profile "plain" is not in usage mode, so /bin/echo does not run and
    // there is no raw output.
    EXPECT_EQ((*res)->error(), t.error);
    EXPECT_EQ((*res)->usage_status().raw_output(), t.rawOutput);
    EXPECT_EQ((*res)->target(), t.target);
  }
  auto stuckRes = stuck.get();
  ASSERT_TRUE(stuckRes.ok());
  EXPECT_EQ((*stuckRes)->error(), "usage status timed out after 6s");
  // The count may fall a moment after the response is read, so it is polled.
  ASSERT_TRUE(WaitUntil([&] { return runner_->agent().WorkInFlight() == 0; }));
}

TEST_F(NodeAgentTest, RefreshKeepsRunningWorkAndRefusesOnlyTheBadAdapter) {
  Connect(Payload({MockConfig(100)}));
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "mock", "", "one two three four five")).ok());
  ASSERT_TRUE(WaitUntil([&] { return !edge_->Events("r1").empty(); }));

  orvex::AdapterConfig bad;
  bad.set_type("quantum");
  bad.set_name("q1");
  bad.set_enabled(true);
  // One bad adapter makes the status FAILED and is named in the error, although the mock beside it
  // is valid. The run r1 must live through this refresh and the next.
  auto res = edge_->Refresh(Payload({MockConfig(100), bad}));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)->request_id(), "refresh-1");
  EXPECT_EQ((*res)->status(), orvex::NODE_CONFIG_REFRESH_STATUS_FAILED);
  EXPECT_EQ((*res)->error(), "adapter \"q1\": unknown adapter type \"quantum\"");

  auto ok = edge_->Refresh(Payload({MockConfig(100), CliConfig({{"echo", NoDoubleDash(Profile("/bin/echo", {}))}})}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->status(), orvex::NODE_CONFIG_REFRESH_STATUS_APPLIED);

  auto evs = edge_->WaitRunEnd("r1");
  EXPECT_EQ(evs.back().type(), "complete");
  // The full text shows that neither refresh cut the run short or restarted it.
  EXPECT_EQ(Deltas(evs), "one two three four five");
  // The refreshed configuration serves new work.
  ASSERT_TRUE(edge_->Send(MakeRun("r2", "cli", "echo", "hi")).ok());
  EXPECT_EQ(Deltas(edge_->WaitRunEnd("r2")), "hi\n");
}

TEST_F(NodeAgentTest, ReconnectsAfterTheEdgeGoesAwayAndComesBack) {
  TempDir dir;
  Connect(Payload({MockConfig(), CliConfig({{"sleeper", Profile("/bin/sh", {"-c", "echo $$ > " + dir.path + "/pid; exec sleep 30"})}})}));
  ASSERT_TRUE(edge_->Send(MakeRun("r1", "cli", "sleeper", "")).ok());
  pid_t pid = ReadPid(dir.path + "/pid");
  ASSERT_GT(pid, 0);

  // The agent keeps dialling the port it was started with, so the edge has to come back on the
  // same one.
  const uint16_t port = edge_->Port();
  edge_->Shutdown();
  // Work of the lost link is cancelled and its process ended.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  EXPECT_TRUE(WaitUntil([&] { return !runner_->agent().Connected(); }));

  edge_->Start(port);
  // Both ends are checked because the agent may count as connected before the edge has recorded
  // the new link, which Send needs.
  ASSERT_TRUE(WaitUntil([&] { return runner_->agent().Connected() && edge_->Link() != nullptr; }));
  EXPECT_GE(runner_->agent().Sessions(), 2);
  ASSERT_TRUE(edge_->Send(MakeRun("r2", "mock", "", "back again")).ok());
  EXPECT_EQ(Deltas(edge_->WaitRunEnd("r2")), "back again");
}

orvex::ProviderTunnelRequest ChatTunnel(const std::string& id, const std::string& adapter, bool stream) {
  orvex::ProviderTunnelRequest t;
  t.set_run_id(id);
  // Tests wait for frames under this id, so "t1" is read back as "t1-tunnel".
  t.set_tunnel_id(id + "-tunnel");
  t.set_adapter(adapter);
  t.set_method("POST");
  t.set_path("/v1/chat/completions");
  t.set_stream(stream);
  t.set_timeout_sec(30);
  // The extra pair of braces makes messages an array with one object, as in [{"role": "user",
  // "content": "hi there you"}]. The stream flag is set here and on the request, so the two agree.
  nlohmann::json body = {{"model", "m"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi there you"}}}}};
  t.set_body(body.dump());
  return t;
}

// Sequence numbers must run from 0 without a gap or repeat, and the smallest stream is a start,
// one frame between and an end. A failed ASSERT here leaves this helper but not the calling test.
void ExpectWellFormedStream(const std::vector<orvex::ProviderTunnelFrame>& frames) {
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence(), static_cast<int64_t>(i));
  EXPECT_EQ(frames.front().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  EXPECT_EQ(frames.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  for (const auto& f : frames) {
    EXPECT_EQ(f.node_id(), "node-a");
    EXPECT_EQ(f.node_alias(), "alpha");
  }
}

TEST_F(NodeAgentTest, MockTunnelAnswersChatCompletionsStreamedAndWhole) {
  Connect(Payload({MockConfig()}));
  ASSERT_TRUE(edge_->Send(ChatTunnel("t1", "mock", true)).ok());
  ASSERT_TRUE(edge_->Send(ChatTunnel("t2", "mock", false)).ok());

  auto streamed = edge_->WaitTunnelEnd("t1-tunnel");
  ExpectWellFormedStream(streamed);
  EXPECT_EQ(streamed.front().status_code(), 200);
  EXPECT_EQ(streamed.front().headers().at("content-type"), "text/event-stream");
  // The bodies are joined before the search, because a piece of text may be spread over several
  // frames.
  std::string body;
  for (const auto& f : streamed) body += f.body();
  EXPECT_NE(body.find("\"content\":\"there \""), std::string::npos) << body;
  EXPECT_NE(body.find("data: [DONE]"), std::string::npos);
  // Checked again because the helper's ASSERT does not stop this test, and size() - 2 would wrap
  // round on a shorter list.
  ASSERT_GE(streamed.size(), 2u);
  EXPECT_EQ(streamed[streamed.size() - 2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  EXPECT_EQ(streamed[streamed.size() - 2].usage().output_tokens(), 3);

  auto whole = edge_->WaitTunnelEnd("t2-tunnel");
  ExpectWellFormedStream(whole);
  std::string text;
  for (const auto& f : whole) text += f.body();
  // Without streaming the joined bodies form a single JSON document, with the whole answer in one
  // message.
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["choices"][0]["message"]["content"], "hi there you");
}

TEST_F(NodeAgentTest, TunnelToACliAdapterGetsAnErrorFrame) {
  Connect(Payload({CliConfig({{"echo", Profile("/bin/echo", {})}})}));
  ASSERT_TRUE(edge_->Send(ChatTunnel("t1", "cli", true)).ok());
  auto frames = edge_->WaitTunnelEnd("t1-tunnel");
  // The refusal is one error frame with sequence 0 and no response start before it, so this stream
  // does not have the shape that ExpectWellFormedStream checks.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(frames[0].sequence(), 0);
  EXPECT_EQ(frames[0].error(), "cli adapter does not serve provider tunnels");
}

}  // namespace
}  // namespace orvex::agent::testing
