/*
 * Runs a configured program as a child process and turns its output and exit into a run's events
 * or a usage answer. Run and UsageStatus both pick a profile with FindProfile, build the process
 * with BuildCliProcess, then poll its pipes in short slices so that cancel and the deadline are
 * noticed between reads. In Run, output passes through a flush step that relays it raw or holds it
 * until a line can be checked against the marker. How that polling ends, by marker, interruption,
 * idle time-out or exit, decides the result.
 */
#include "orvex/agent/cli_adapter.h"

#include <fmt/format.h>

#include <thread>

#include <sys/wait.h>

#include "orvex/agent/marker_regex.h"
#include "orvex/agent/mock_adapter.h"
#include "orvex/agent/workspace.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

constexpr size_t kStderrTail = 2048;
constexpr std::chrono::milliseconds kPollSlice{50};

// Drops bytes from the front, so the newest n stay: with n = 2048, a string of 3000 bytes loses
// its first 952.
void keepTail(std::string& s, size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Recognises the completion marker in whole lines of output.
class MarkerMatcher {
 public:
  // Without a marker in the profile both members stay empty and Active() is false. A regex that
  // does not compile leaves re_ null, so only the literal line can match.
  explicit MarkerMatcher(const orvex::CLIProfileConfig& p) {
    if (!p.has_completion_marker()) return;
    line_ = p.completion_marker().line();
    if (!p.completion_marker().regex().empty()) {
      auto re = MarkerRegex::Compile(p.completion_marker().regex());  // checked when the payload was applied
      if (re.ok()) re_ = *re;
    }
  }
  bool Active() const { return !line_.empty() || re_ != nullptr; }
  // Expects a line without its '\n'; one '\r' is dropped, so "DONE\r" equals a marker line "DONE".
  // The literal must equal the whole line, while the regex is searched for in it.
  bool Matches(const std::string& rawLine) const {
    std::string l = rawLine;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!line_.empty() && l == line_) return true;
    return re_ != nullptr && re_->Search(l);
  }

 private:
  std::string line_;
  std::shared_ptr<const MarkerRegex> re_;
};

}  // namespace

ProcessSpec BuildCliProcess(const orvex::CLIProfileConfig& profile, const std::string& prompt,
                            const std::string& workdir) {
  ProcessSpec spec;
  spec.command = profile.command();
  bool placed = false;
  for (const auto& a : profile.args()) {
    std::string arg = a;
    // The search resumes behind the inserted text, so a prompt that itself contains "{prompt}" is
    // not expanded again and the loop ends. With "a{prompt}b" and prompt "xy", the match at 1
    // gives "axyb" and the search goes on from 3.
    for (size_t pos = arg.find("{prompt}"); pos != std::string::npos; pos = arg.find("{prompt}", pos + prompt.size())) {
      arg.replace(pos, 8, prompt);
      placed = true;
    }
    spec.args.push_back(std::move(arg));
  }
  // Placeholders were filled in this mode too, but the prompt is not appended as an extra
  // argument. An empty prompt appends nothing either, not even "--", which UsageStatus relies on.
  if (profile.mode() == "stdin") {
    spec.stdinData = prompt;
  } else if (!placed && !prompt.empty()) {
    // After "--" a prompt such as "--version" or "-o file" is an operand.
    if (!profile.no_double_dash()) spec.args.push_back("--");
    spec.args.push_back(prompt);
  }
  spec.env.assign(profile.env().begin(), profile.env().end());
  spec.workdir = workdir;
  return spec;
}

// The returned pointer refers into spec_, so it must not outlive the adapter. A target that
// matches no key still gets the sole profile when there is just one; on nullptr, *name is left
// untouched.
const orvex::CLIProfileConfig* CliAdapter::FindProfile(const std::string& target, std::string* name) const {
  const auto& profiles = spec_.config.cli().profiles();
  if (auto it = profiles.find(target); it != profiles.end()) {
    *name = it->first;
    return &it->second;
  }
  if (profiles.size() == 1) {
    *name = profiles.begin()->first;
    return &profiles.begin()->second;
  }
  return nullptr;
}

void CliAdapter::Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) {
  std::string profileName;
  const auto* profile = FindProfile(req.target(), &profileName);
  if (profile == nullptr) {
    rep.Fail(fmt::format("cli profile {} not found", base::Quote(req.target())));
    return;
  }
  auto workdir = ResolveWorkspace(req.workspace(), spec_.workspaceRoots);
  if (!workdir.ok()) {
    rep.Fail(workdir.error().Message());
    return;
  }
  auto child = ChildProcess::Start(BuildCliProcess(*profile, PromptOf(req), *workdir));
  if (!child.ok()) {
    rep.Fail(child.error().Message());
    return;
  }
  ChildProcess& proc = **child;
  const MarkerMatcher marker(*profile);
  const auto startupIdle = std::chrono::milliseconds(profile->startup_idle_timeout_ms());
  const auto responseIdle = std::chrono::milliseconds(profile->response_idle_timeout_ms());

  std::string out, err, partial;
  bool sawOutput = false;
  bool markerSeen = false;
  auto lastActivity = std::chrono::steady_clock::now();
  std::string failure;  // set when the program must be ended with an error

  // Sends what arrived: raw chunks, or whole lines up to the marker.
  auto flush = [&](bool final) {
    // Moves bytes out of out, so a later call sends nothing twice. Without a marker there is no
    // need to wait for line ends.
    if (!marker.Active()) {
      rep.Delta(TakeUtf8(&out, final));  // a character cut by the pipe waits for its rest
      return;
    }
    partial += out;
    out.clear();
    size_t start = 0;
    // Sends the complete lines and keeps the rest: "a\nb\nDO" gives "a\n" and "b\n", and "DO"
    // stays in partial until more arrives.
    for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
      std::string line = partial.substr(start, nl - start);
      start = nl + 1;
      if (marker.Matches(line)) {
        markerSeen = true;
        // Whatever followed the marker in the same read is dropped with it.
        partial.clear();
        return;
      }
      rep.Delta(line + "\n");
    }
    partial.erase(0, start);
    // No newline will come any more, so the last piece is judged as a line of its own and sent
    // without an added "\n".
    if (final && !partial.empty()) {
      if (marker.Matches(partial)) {
        markerSeen = true;
      } else {
        rep.Delta(partial);
      }
      partial.clear();
    }
  };

  bool closed = false;
  while (!markerSeen) {
    // Leaves failure empty, which later tells an interruption from an idle time-out.
    if (ctx.cancel.Raised() || ctx.Expired()) break;
    // A program may close its output and keep running. Its exit is then polled, with the idle
    // time-outs below still in force.
    if (closed) {
      if (proc.Exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      auto state = proc.Read(kPollSlice, &out, &err);
      keepTail(err, kStderrTail);
      if (state == ChildProcess::ReadState::kData) {
        // Standard error alone neither ends the start-up phase nor moves lastActivity.
        if (!out.empty()) {
          sawOutput = true;
          lastActivity = std::chrono::steady_clock::now();
        }
        flush(false);
        continue;
      }
      if (state == ChildProcess::ReadState::kClosed) {
        closed = true;
        flush(true);
        continue;
      }
    }
    // Before the first output, idle counts from the start and is held against startupIdle;
    // afterwards it counts from the last output and is held against responseIdle. A limit of 0
    // turns that check off.
    const auto idle = std::chrono::steady_clock::now() - lastActivity;
    if (!sawOutput && startupIdle.count() > 0 && idle >= startupIdle) {
      failure = fmt::format("no output within the start-up idle time-out ({})", base::FormatDuration(startupIdle));
      break;
    }
    if (sawOutput && responseIdle.count() > 0 && idle >= responseIdle) {
      failure = fmt::format("no output within the response idle time-out ({})", base::FormatDuration(responseIdle));
      break;
    }
  }

  // Tested before the exit status, so a run whose marker was seen succeeds even though the program
  // is terminated here.
  if (markerSeen) {
    // The response is complete; the program has nothing more to say for it.
    proc.Terminate(killGrace_);
    CountRun(true);
    rep.Complete();  // the program reports no token usage
    return;
  }
  if (!proc.Exited()) {
    proc.Terminate(killGrace_);
    CountRun(false);
    if (!failure.empty()) {
      rep.Fail(failure);
    } else {
      EndInterrupted(ctx, rep);
    }
    return;
  }
  // The program ended on its own: drain what is left, then judge its status.
  for (int i = 0; i < 4 && proc.Read(std::chrono::milliseconds(0), &out, &err) == ChildProcess::ReadState::kData; ++i) {
  }
  flush(true);
  const int status = proc.Status();
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; death by a
  // signal counts as a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    CountRun(true);
    rep.Complete();  // the program reports no token usage
    return;
  }
  CountRun(false);
  std::string msg = ChildProcess::DescribeStatus(status);
  // The drain above may have added to err since the last trim.
  keepTail(err, kStderrTail);
  if (std::string tail = trimRight(err); !tail.empty()) msg += ": " + tail;
  rep.Fail(msg);
}

base::Result<orvex::AgentUsageStatus> CliAdapter::UsageStatus(const std::string& target, const WorkContext& ctx) {
  std::string profileName;
  const auto* profile = FindProfile(target, &profileName);
  // A profile of another mode must not be started by a status query, so the base class answers.
  if (profile == nullptr || profile->mode() != kUsageMode) return Adapter::UsageStatus(target, ctx);
  auto child = ChildProcess::Start(BuildCliProcess(*profile, "", ""));
  if (!child.ok()) return child.error();
  ChildProcess& proc = **child;
  std::string out, err;
  while (!ctx.cancel.Raised() && !ctx.Expired()) {
    if (proc.Read(kPollSlice, &out, &err) == ChildProcess::ReadState::kClosed) break;
    keepTail(err, kStderrTail);
    // Too much output is refused rather than cut, since the answer must be verbatim. The check
    // follows a read, so out may briefly exceed the limit.
    if (out.size() > kUsageOutputLimit) {
      proc.Terminate(killGrace_);
      return base::Error(fmt::format("usage command {} wrote more than {} bytes", base::Quote(profileName),
                                     kUsageOutputLimit));
    }
  }
  // Output closed: give the program a moment to exit, within the deadline.
  while (!proc.Exited() && !ctx.cancel.Raised() && !ctx.Expired()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!proc.Exited()) {
    proc.Terminate(killGrace_);
    // Cancel takes precedence when the deadline has passed as well.
    return base::Error(ctx.cancel.Raised() ? std::string("usage command cancelled") : ctx.timeoutText);
  }
  const int status = proc.Status();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string msg = fmt::format("usage command {}: {}", base::Quote(profileName), ChildProcess::DescribeStatus(status));
    keepTail(err, kStderrTail);
    if (std::string tail = trimRight(err); !tail.empty()) msg += ": " + tail;
    return base::Error(msg);
  }
  orvex::AgentUsageStatus st;
  st.set_raw_output(out);
  (*st.mutable_metadata())["profile"] = profileName;
  return st;
}

void CliAdapter::Tunnel(const orvex::ProviderTunnelRequest&, TunnelReporter& rep, const WorkContext&) {
  rep.Error("cli adapter does not serve provider tunnels");
}

}  // namespace orvex::agent
