// The CLI adapter's command line, environment and working directory: what an
// edge caller controls (the prompt, the workspace) never becomes an option,
// a way into the agent's secrets or a directory the node did not allow.

#include "orvex/agent/cli_adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "orvex/agent/adapter_config.h"
#include "orvex/agent/reporter.h"
#include "orvex/base/signal.h"

namespace orvex::agent {
namespace {

using namespace std::chrono_literals;

// Runs small command-line programs through the CLI adapter and checks what they received and what
// came back. Most tests go through RunPrompt, which compiles a profile, runs one request and
// gathers the reported events into an Outcome; the argument table instead inspects the process
// description without starting it. The programs print their arguments, environment or directory,
// so the output shows what reached the child.
orvex::CLIProfileConfig Profile(std::string command, std::vector<std::string> args = {}) {
  orvex::CLIProfileConfig p;
  p.set_command(std::move(command));
  for (auto& a : args) p.add_args(std::move(a));
  return p;
}

// An empty type means that no terminal event arrived, or that the profile did not compile.
struct Outcome {
  std::string type;    // the terminal event
  std::string error;
  std::string output;  // the deltas
  bool hasUsage = false;  // the terminal event carries usage
};

// Runs one prompt through a CliAdapter built like the node builds it.
Outcome RunPrompt(const orvex::CLIProfileConfig& profile, const std::string& prompt, const std::string& workspace = "",
            const std::vector<std::string>& roots = {}) {
  orvex::AdapterConfig cfg;
  cfg.set_type("cli");
  cfg.set_enabled(true);
  (*cfg.mutable_cli()->mutable_profiles())["p"] = profile;
  // The roots are given at compile time, while the workspace comes with the request below.
  auto spec = CompileAdapter(cfg, 1, roots);
  EXPECT_TRUE(spec.ok()) << spec.error().Message();
  // EXPECT_TRUE records a failure but goes on, so this return keeps *spec from being read without
  // a value.
  if (!spec.ok()) return {};
  CliAdapter adapter(*spec, 100ms);

  orvex::RunRequest req;
  req.set_run_id("r1");
  req.set_adapter("cli");
  req.set_target("p");
  req.set_workspace(workspace);
  (*req.mutable_input()->mutable_fields())["prompt"].set_string_value(prompt);

  std::mutex mu;
  Outcome out;
  RunReporter rep(
      [&](const google::protobuf::Message& m) -> base::Status {
        const auto* ev = dynamic_cast<const orvex::RunEvent*>(&m);
        // The callback receives general protobuf messages; those that are not run events are
        // accepted and ignored.
        if (ev == nullptr) return base::Status();
        std::lock_guard lk(mu);
        if (ev->type() == "delta") {
          out.output += ev->delta();
        } else if (ev->type() == "complete" || ev->type() == "error" || ev->type() == "cancelled") {
          out.type = ev->type();
          out.error = ev->error();
          out.hasUsage = ev->has_usage();
        }
        return base::Status();
      },
      req, NodeIdentity{"n1", ""});
  base::Signal cancel;
  WorkContext ctx{cancel, std::chrono::steady_clock::now() + 20s, "run timed out after 20s"};
  adapter.Run(req, rep, ctx);
  std::lock_guard lk(mu);
  return out;
}

TEST(CliCommandLine, APromptPassedLastFollowsDoubleDash) {
  auto noDash = Profile("/bin/echo", {"said:"});
  noDash.set_no_double_dash(true);
  auto stdinProfile = Profile("cat");
  stdinProfile.set_mode("stdin");
  // A prompt added at the end follows a double dash, and an empty one adds neither. {prompt} is
  // replaced in place without a dash: -p {prompt} with --help becomes -p --help. In stdin mode
  // nothing is added to the arguments and the prompt goes to stdinData.
  struct Case {
    std::string name;
    orvex::CLIProfileConfig profile;
    std::string prompt;
    std::vector<std::string> args;
    std::optional<std::string> stdinData;
  } cases[] = {
      {"last argument", Profile("tool", {"--quiet"}), "--version", {"--quiet", "--", "--version"}, std::nullopt},
      {"plain prompt", Profile("tool"), "hello", {"--", "hello"}, std::nullopt},
      {"no prompt", Profile("tool", {"-x"}), "", {"-x"}, std::nullopt},
      {"placeholder", Profile("tool", {"-p", "{prompt}"}), "--help", {"-p", "--help"}, std::nullopt},
      {"opted out", noDash, "-n hi", {"said:", "-n hi"}, std::nullopt},
      {"stdin", stdinProfile, "--version", {}, std::string("--version")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only builds the description, so the made-up program name tool need not exist.
    ProcessSpec spec = BuildCliProcess(c.profile, c.prompt, "");
    EXPECT_EQ(spec.args, c.args);
    EXPECT_EQ(spec.stdinData, c.stdinData);
  }
}

// Real programs, each of which would read these prompts as options.
TEST(CliCommandLine, PromptsThatLookLikeOptionsArriveAsData) {
  // echo prints a double dash as text, which is why this profile opts out.
  auto echoOptOut = Profile("/bin/echo", {"said:"});
  echoOptOut.set_no_double_dash(true);
  struct Case {
    std::string name;
    orvex::CLIProfileConfig profile;
    std::string prompt, output;
  } cases[] = {
      {"--version", Profile("basename"), "--version", "--version\n"},
      {"--help", Profile("basename"), "--help", "--help\n"},
      {"short option", Profile("basename"), "-a", "-a\n"},
      {"opted out", echoOptOut, "two words", "said: two words\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunPrompt(c.profile, c.prompt);
    EXPECT_EQ(o.type, "complete") << o.error;
    EXPECT_EQ(o.output, c.output);
  }
}

// The agent's token and every other variable of its own stay out of the
// child; the profile's env and PATH, HOME, LANG are all it gets.
TEST(CliEnvironment, TheChildGetsNothingOfTheAgentsEnvironment) {
  ASSERT_EQ(::setenv("ORVEX_NODE_TOKEN", "tok-agent-secret", 1), 0);
  ASSERT_EQ(::setenv("ORVEX_TEST_MARKER", "marker-agent-variable", 1), 0);
  auto profile = Profile("env");
  profile.add_env("AGENT_API_KEY=sk-profile");
  Outcome o = RunPrompt(profile, "");
  ::unsetenv("ORVEX_NODE_TOKEN");
  ::unsetenv("ORVEX_TEST_MARKER");
  ASSERT_EQ(o.type, "complete") << o.error;
  std::set<std::string> names;
  std::istringstream in(o.output);
  // Keeps the part before the first equals sign, so PATH=/bin is recorded as PATH.
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
  for (const auto& n : names) {
    EXPECT_TRUE(n == "PATH" || n == "HOME" || n == "LANG" || n == "AGENT_API_KEY") << "child saw " << n;
  }
  EXPECT_TRUE(names.contains("PATH"));
  EXPECT_NE(o.output.find("AGENT_API_KEY=sk-profile\n"), std::string::npos) << o.output;
  // Searches for the values as well, which catches one passed on under a permitted name.
  EXPECT_EQ(o.output.find("tok-agent-secret"), std::string::npos);
  EXPECT_EQ(o.output.find("marker-agent-variable"), std::string::npos);
}

TEST(CliEnvironment, TheProfilesPathFindsItsProgram) {
  // pwd is normally found on the path, so the start error shows that the profile's PATH is the one
  // searched.
  auto profile = Profile("pwd");
  profile.add_env("PATH=/nonexistent-orvex-dir");
  Outcome o = RunPrompt(profile, "");
  EXPECT_EQ(o.type, "error");
  EXPECT_EQ(o.error, "start \"pwd\": executable file not found in $PATH");
}

// Gives each test its own directory tree with root/proj inside and deletes it afterwards.
class CliWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvex-cli-ws-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp has rewritten tmpl to the real name. Resolving symbolic links here lets the paths
    // match what pwd prints in the child.
    base_ = std::filesystem::canonical(tmpl).string();
    std::filesystem::create_directories(base_ + "/root/proj");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::string base_;
};

// A program that reports no token counts completes with its usage unknown
// (no usage at all), not zero: whether it exits or prints its completion
// marker and is stopped.
TEST(CliUsage, ARunWithoutReportedUsageCarriesNone) {
  // sleep 30 outlasts the 20 s deadline in RunPrompt, so completing shows that the DONE line ended
  // the run; that line is not part of the expected output.
  auto marked = Profile("/bin/sh", {"-c", "echo answer; echo DONE; sleep 30"});
  marked.mutable_completion_marker()->set_line("DONE");
  const struct {
    const char* name;
    orvex::CLIProfileConfig profile;
  } cases[] = {
      {"exits", Profile("/bin/sh", {"-c", "echo answer"})},
      {"marker", marked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunPrompt(c.profile, "");
    EXPECT_EQ(o.type, "complete");
    EXPECT_EQ(o.output, "answer\n");
    EXPECT_FALSE(o.hasUsage);
  }
}

TEST_F(CliWorkspace, ARunOutsideTheRootsIsRefusedBeforeAnythingStarts) {
  // The program touches this file first, so its presence tells whether anything started, even when
  // no output came back.
  const std::string marker = base_ + "/started";
  auto profile = Profile("/bin/sh", {"-c", "touch '" + marker + "'; pwd"});
  // With root allowed, root/../root/proj/.. resolves to root itself and is accepted, and the
  // relative proj is taken below the root. With no roots, a named workspace is refused even if it
  // exists. An empty workspace is not held to the roots: the program runs in the test's own
  // directory.
  struct Case {
    std::string workspace;
    std::vector<std::string> roots;
    std::string type, error, output;
  } cases[] = {
      {"/etc", {}, "error", "workspace \"/etc\" is outside the allowed roots", ""},
      {base_ + "/root/proj", {}, "error", "workspace \"" + base_ + "/root/proj\" is outside the allowed roots", ""},
      {"/etc", {base_ + "/root"}, "error", "workspace \"/etc\" is outside the allowed roots", ""},
      {base_ + "/root/../root/proj/..", {base_ + "/root"}, "complete", "", base_ + "/root\n"},
      {"proj", {base_ + "/root"}, "complete", "", base_ + "/root/proj\n"},
      {"", {base_ + "/root"}, "complete", "", std::filesystem::current_path().string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    // A file left by an earlier accepted case would make a refused run look started.
    std::filesystem::remove(marker);
    Outcome o = RunPrompt(profile, "", c.workspace, c.roots);
    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(std::filesystem::exists(marker), c.type == "complete");
  }
}

}  // namespace
}  // namespace orvex::agent
