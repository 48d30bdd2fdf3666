#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/result.h"

namespace orvex::agent {

// What to start: a program and its arguments (no shell involved), its
// environment entries (NAME=VALUE; see ChildEnvironment), a working
// directory (empty: the agent's), and bytes for standard input (absent:
// standard input is /dev/null).
struct ProcessSpec {
  std::string command{};
  std::vector<std::string> args{};
  std::vector<std::string> env{};
  std::string workdir{};
  std::optional<std::string> stdinData{};
};

// The variables a child takes over from the agent; nothing else of the
// agent's environment (its token, its other variables) reaches a child.
inline constexpr const char* kInheritedVariables[] = {"PATH", "HOME", "LANG"};
// PATH of a child when neither the agent nor the program's own environment has one.
inline constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The whole environment of a child: PATH, HOME and LANG as the agent has
// them (PATH defaults to kDefaultPath), then the program's own entries, which
// replace an inherited variable of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& specEnv);

// ChildProcess is one started program in its own process group, with its
// standard output and error on non-blocking pipes. Every descriptor the agent
// holds is closed in the child on exec. The child is always reaped: Wait,
// Terminate or, at the latest, the destructor (which kills the whole group).
// Used by one thread at a time.
class ChildProcess {
 public:
  // Starts the program with ChildEnvironment(spec.env); a command without a
  // slash is looked up on that environment's PATH. A program that cannot be
  // found or executed fails here with the reason ("start %q: %s").
  static base::Result<std::unique_ptr<ChildProcess>> Start(const ProcessSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  enum class ReadState { kData, kIdle, kClosed };
  // Waits up to `wait` for output. Appends standard output to *out and
  // standard error to *err; feeds pending standard input meanwhile. kClosed:
  // both output pipes have ended (the program exited or closed them).
  ReadState Read(std::chrono::milliseconds wait, std::string* out, std::string* err);

  // Non-blocking check for the program's exit; the exit is collected (and the
  // rest of its group killed) when it happened.
  bool Exited();
  // The wait status of an exited program.
  int Status() const { return status_; }

  // Ends the program: SIGTERM to its group, SIGKILL after `grace` if it is
  // still there, then reaps it. Safe to call more than once.
  void Terminate(std::chrono::milliseconds grace);

  // "exit status N" or "killed by signal N" for a wait status.
  static std::string DescribeStatus(int status);

 private:
  ChildProcess() = default;
  void closeFd(int& fd);
  void feedStdin();
  void reapGroup(int status);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  std::string pendingIn_;
  size_t inOffset_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace orvex::agent
