#include "orvex/agent/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The program path: as given when it has a slash, else the first executable
// of that name on the child's PATH.
std::string resolveProgram(const std::string& command, const std::vector<std::string>& env) {
  if (command.find('/') != std::string::npos) return command;
  std::string p = kDefaultPath;
  for (const auto& e : env) {
    if (nameOf(e) == "PATH") p = e.substr(5);
  }
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
    std::string cand;
    cand.reserve(dir.size() + 1 + command.size());
    cand.append(dir).push_back('/');
    cand.append(command);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& specEnv) {
  std::vector<std::string> env;
  for (const char* name : kInheritedVariables) {
    bool overridden = false;
    for (const auto& x : specEnv) overridden = overridden || nameOf(x) == name;
    if (overridden) continue;
    if (const char* v = ::getenv(name); v != nullptr) {
      env.push_back(std::string(name) + "=" + v);
    } else if (std::string_view(name) == "PATH") {
      env.push_back(std::string("PATH=") + kDefaultPath);
    }
  }
  env.insert(env.end(), specEnv.begin(), specEnv.end());
  return env;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& spec) {
  auto fail = [&](const std::string& why) {
    return base::Error(fmt::format("start {}: {}", base::Quote(spec.command), why));
  };
  if (spec.command.empty()) return fail("empty command");
  std::vector<std::string> envS = ChildEnvironment(spec.env);
  const std::string program = resolveProgram(spec.command, envS);
  if (program.empty()) return fail("executable file not found in $PATH");

  // Everything the child needs is built before fork: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> argvS;
  argvS.push_back(spec.command);
  argvS.insert(argvS.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outP[2], errP[2], inP[2] = {-1, -1}, execP[2];
  if (::pipe2(outP, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(errP, O_CLOEXEC) != 0) {
    ::close(outP[0]), ::close(outP[1]);
    return fail(std::strerror(errno));
  }
  if (::pipe2(execP, O_CLOEXEC) != 0 || (spec.stdinData && ::pipe2(inP, O_CLOEXEC) != 0)) {
    for (int fd : {outP[0], outP[1], errP[0], errP[1], execP[0], execP[1], inP[0], inP[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return fail(std::strerror(errno));
  }
  const char* workdir = spec.workdir.empty() ? nullptr : spec.workdir.c_str();
  const char* prog = program.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {outP[0], outP[1], errP[0], errP[1], execP[0], execP[1], inP[0], inP[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return fail(std::strerror(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Default signal handling and an empty mask for the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    int in = inP[0] >= 0 ? inP[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outP[1], 1);
    ::dup2(errP[1], 2);
    // Every other descriptor closes on exec, whoever opened it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (workdir != nullptr && ::chdir(workdir) != 0) {
      int e = -errno;  // negative: the working directory, not the program
      (void)!::write(execP[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(prog, argv.data(), envp.data());
    int e = errno;
    (void)!::write(execP[1], &e, sizeof e);
    ::_exit(127);
  }

  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = pid;
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  ::close(outP[1]);
  ::close(errP[1]);
  ::close(execP[1]);
  if (inP[1] >= 0) {
    ::close(inP[0]);
    child->inFd_ = inP[1];
    child->pendingIn_ = *spec.stdinData;
    setNonBlocking(child->inFd_);
  }
  child->outFd_ = outP[0];
  child->errFd_ = errP[0];
  setNonBlocking(child->outFd_);
  setNonBlocking(child->errFd_);

  // The exec pipe closes on a successful exec; an errno on it means failure.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execP[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(execP[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    child->reaped_ = true;
    if (childErr < 0) return fail(fmt::format("chdir {}: {}", base::Quote(spec.workdir), std::strerror(-childErr)));
    return fail(std::strerror(childErr));
  }
  child->feedStdin();
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) Terminate(std::chrono::milliseconds(0));
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(inFd_);
}

void ChildProcess::closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ChildProcess::feedStdin() {
  if (inFd_ < 0) return;
  while (inOffset_ < pendingIn_.size()) {
    ssize_t n = ::write(inFd_, pendingIn_.data() + inOffset_, pendingIn_.size() - inOffset_);
    if (n > 0) {
      inOffset_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    break;  // EPIPE and others: the program does not read its input
  }
  closeFd(inFd_);
  pendingIn_.clear();
}

ChildProcess::ReadState ChildProcess::Read(std::chrono::milliseconds wait, std::string* out, std::string* err) {
  if (outFd_ < 0 && errFd_ < 0) return ReadState::kClosed;
  pollfd fds[3];
  int n = 0;
  int outIdx = -1, errIdx = -1, inIdx = -1;
  if (outFd_ >= 0) fds[outIdx = n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[errIdx = n++] = {errFd_, POLLIN, 0};
  if (inFd_ >= 0) fds[inIdx = n++] = {inFd_, POLLOUT, 0};
  int r = ::poll(fds, n, static_cast<int>(wait.count()));
  if (r <= 0) return ReadState::kIdle;
  bool got = false;
  auto drain = [&](int& fd, std::string* dst) {
    char buf[65536];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k > 0) {
      dst->append(buf, static_cast<size_t>(k));
      got = true;
    } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
      closeFd(fd);
    }
  };
  if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) feedStdin();
  if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) drain(outFd_, out);
  if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR))) drain(errFd_, err);
  if (got) return ReadState::kData;
  return (outFd_ < 0 && errFd_ < 0) ? ReadState::kClosed : ReadState::kIdle;
}

void ChildProcess::reapGroup(int status) {
  // The leader is gone: end whatever it left behind in its group, then
  // collect it (its pid, and so the group id, stays reserved until then).
  ::kill(-pid_, SIGKILL);
  int st = status;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  reaped_ = true;
}

bool ChildProcess::Exited() {
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return false;
  }
  reapGroup(0);
  return true;
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (reaped_) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid_, SIGKILL);
  reapGroup(0);
}

std::string ChildProcess::DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace orvex::agent
