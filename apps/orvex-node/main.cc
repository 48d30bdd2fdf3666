// orvex-node: the node agent. Flags, logging and signals; the work is in
// orvex::agent::NodeAgent.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <thread>

#include "orvex/agent/node_agent.h"
#include "orvex/agent/token_file.h"
#include "orvex/agent/workspace.h"
#include "orvex/link/tls_context.h"

namespace {

// Turns the command line into AgentOptions and runs a NodeAgent on the main thread while a second
// thread waits for a stop signal. After parsing, the address, the TLS choice, the workspace roots
// and the token are checked in turn, and a bad one ends the program with 2 before the agent is
// created. Shutdown starts either with a signal, which makes the second thread call Stop, or with
// Run returning by itself; both paths end by joining that thread.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  // On an all-blank string the search gives npos and everything is erased; in the next line npos +
  // 1 wraps to 0, which is valid on the empty string.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// Splits at the last colon, so "[::1]:7000" gives host "::1" and port 7000. On failure *host may
// already have been overwritten, while *port is set only on success.
bool splitHostPort(const std::string& s, std::string* host, uint16_t* port) {
  auto colon = s.rfind(':');
  // Refuses a missing colon, an empty host (":7000") and an empty port ("host:").
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  *host = s.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  try {
    size_t used = 0;
    int p = std::stoi(s.substr(colon + 1), &used);
    // stoi stops at the first non-digit, so "80x" yields 80 with used at 2; comparing that with
    // the length 3 rejects the trailing text.
    if (used != s.size() - colon - 1 || p <= 0 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
  } catch (...) {
    // stoi throws when there is no number or it does not fit an int; both count as a bad address.
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orvex-node: the node agent that executes the edge's runs and tunnels"};
  std::string edge;
  std::string tokenFile;
  std::string tokenEnv = "ORVEX_NODE_TOKEN";
  std::string logLevel = "info";
  bool allowOpenTokenFile = false;
  std::vector<std::string> workspaceRoots;
  orvex::agent::AgentOptions opts;
  int64_t backoffMaxMs = 30000;
  orvex::link::TlsClientConfig tls;
  bool plaintext = false;
  app.add_option("--edge", edge, "edge address HOST:PORT")->required();
  app.add_option("--edge-ca", tls.caFile, "PEM file of the CA the edge's certificate must chain to (host name checked)");
  app.add_option("--edge-fingerprint", tls.fingerprint,
                 "SHA-256 fingerprint the edge's certificate must have (hex, colons optional)");
  app.add_option("--client-cert", tls.certFile, "PEM certificate chain this node shows the edge (mutual TLS)");
  app.add_option("--client-key", tls.keyFile, "PEM key of --client-cert");
  app.add_flag("--plaintext", plaintext, "dial the edge over plain TCP: no TLS, the token crosses the network in clear");
  app.add_option("--token-file", tokenFile, "file holding the registration token (mode 600: not group/others)");
  app.add_flag("--allow-open-token-file", allowOpenTokenFile,
               "accept a token file that group or others may read (refused by default)");
  app.add_option("--workspace-root", workspaceRoots,
                 "directory a run's workspace may lie under (repeatable; none: runs get no workspace)")
      ->take_all();
  app.add_option("--token-env", tokenEnv, "environment variable holding the token (when no --token-file)");
  app.add_option("--heartbeat-interval", opts.heartbeatIntervalSec, "heartbeat interval in seconds (0: off)");
  app.add_option("--heartbeat-wait", opts.heartbeatWaitSec, "seconds a heartbeat may go unanswered");
  app.add_option("--backoff-max-ms", backoffMaxMs, "longest wait between reconnect attempts");
  app.add_option("--log-level", logLevel, "trace, debug, info, warn, error");
  // The macro returns from main with CLI11's own exit code on --help or a parse error.
  CLI11_PARSE(app, argc, argv);

  spdlog::set_level(spdlog::level::from_str(logLevel));
  if (!splitHostPort(edge, &opts.edgeHost, &opts.edgePort)) {
    spdlog::error("--edge must be HOST:PORT");
    return 2;
  }
  // Either a CA file or a fingerprint is enough; neither is required when the other is given.
  const bool verifies = !tls.caFile.empty() || !tls.fingerprint.empty();
  // tls is used only in the encrypted branch below, so these options would have no effect with
  // --plaintext.
  if (plaintext && (verifies || !tls.certFile.empty() || !tls.keyFile.empty())) {
    spdlog::error("--plaintext excludes --edge-ca, --edge-fingerprint, --client-cert and --client-key");
    return 2;
  }
  if (!plaintext && !verifies) {
    spdlog::error("cannot verify the edge: give --edge-ca FILE or --edge-fingerprint SHA256 "
                  "(or --plaintext to dial it over plain TCP)");
    return 2;
  }
  if (plaintext) {
    spdlog::warn("--plaintext: the link to {} is not encrypted; the token and the configuration cross the network "
                 "in clear, and any host at that address is taken for the edge",
                 edge);
  } else {
    auto ctx = orvex::link::TlsContext::NewClient(tls);
    if (!ctx.ok()) {
      spdlog::error("{}", ctx.error().Message());
      return 2;
    }
    // With --plaintext this is not reached and opts.tls keeps its default.
    opts.tls = *ctx;
  }
  auto roots = orvex::agent::ResolveWorkspaceRoots(workspaceRoots);
  if (!roots.ok()) {
    spdlog::error("{}", roots.error().Message());
    return 2;
  }
  opts.workspaceRoots = std::move(*roots);
  // A token file takes precedence: when one is named, the environment variable is not consulted,
  // and a failed read ends the program.
  if (!tokenFile.empty()) {
    auto token = orvex::agent::ReadTokenFile(tokenFile, allowOpenTokenFile);
    if (!token.ok()) {
      spdlog::error("{}", token.error().Message());
      return 2;
    }
    opts.token = std::move(*token);
  } else if (const char* t = std::getenv(tokenEnv.c_str()); t != nullptr) {
    opts.token = trim(t);
  }
  // Also catches a variable that held only whitespace, since trim leaves it empty.
  if (opts.token.empty()) {
    spdlog::error("no token: give --token-file or set {}", tokenEnv);
    return 2;
  }
  // Zero or a negative value falls back to 30000 ms.
  opts.backoffMax = std::chrono::milliseconds(backoffMaxMs > 0 ? backoffMaxMs : 30000);

  // SIGTERM and SIGINT are taken by one thread with sigwait; every other
  // thread (started after this) inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto agent = orvex::agent::NodeAgent::New(opts);
  // set is captured by reference, which holds because the thread is joined before main returns;
  // agent is captured by copy.
  std::thread signals([&set, agent] {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != 0) {
      spdlog::info("signal {}: stopping", sig);
      agent->Stop();
    }
  });
  int rc = agent->Run();
  // Run also ends on a refusal: wake the signal thread so it can be joined.
  ::kill(::getpid(), SIGTERM);
  // If Run ended by itself, the SIGTERM sent above releases sigwait, and Stop is then called on an
  // agent whose Run has already returned. If a signal had already been taken, the extra SIGTERM
  // stays pending, because it is blocked, and the exit code is still Run's.
  signals.join();
  return rc;
}
