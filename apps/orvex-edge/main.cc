// orvex-edge: the edge daemon. Flags, logging and signals; everything else
// lives in orvex::edge::Edge.
//
// Exit codes: 0 clean stop (or a good --check), 2 bad configuration or
// flags, 1 any other start-up failure.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "orvex/edge/config_file.h"
#include "orvex/edge/edge.h"
#include "orvex/edge/node_tls.h"

namespace {

// Reads the flags, sends logging to stderr and loads the configuration, then either validates it
// through check or runs the daemon until a signal ends it. The steps depend on their order: the
// logger is in place before anything is logged, and the signals are blocked before Edge::Start.
// Once the edge is up, the main thread only waits for signals, reloading on SIGHUP and leaving the
// loop on the other two.
constexpr int kExitOK = 0;
constexpr int kExitStartup = 1;
constexpr int kExitConfig = 2;

int check(const orvex::edge::EdgeConfig& cfg) {
  // The node listener's certificate files are read as the start would.
  if (auto tls = orvex::edge::NodeListenerTLS(cfg.nodeListener); !tls.ok()) {
    spdlog::error("{}", tls.error().Message());
    return kExitConfig;
  }
  // Built as an explicit array so that a configuration without nodes prints [] and not null.
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& n : cfg.nodes) {
    // The payload text is parsed again so that it nests as JSON instead of appearing as one
    // escaped string.
    nodes.push_back({{"node_id", n.record->ID},
                     {"alias", n.record->Alias},
                     {"config", nlohmann::json::parse(orvex::edge::PayloadJSON(n.payload))}});
  }
  std::cout << nlohmann::json{{"edge_id", cfg.edgeID}, {"nodes", nodes}}.dump(2) << "\n";
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orvex-edge: coordinates worker nodes and serves the edge's HTTP API"};
  std::string configPath;
  bool checkOnly = false;
  bool noWatch = false;
  std::string logLevel = "info";
  app.add_option("--config", configPath, "configuration file (YAML)")->required();
  app.add_flag("--check", checkOnly,
               "validate the file, print each node's compiled configuration as JSON (secrets redacted), exit");
  app.add_option("--log-level", logLevel, "trace, debug, info, warn, error, critical or off")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "critical", "off"}));
  app.add_flag("--no-watch", noWatch, "do not reload when the file changes on disk (SIGHUP still reloads)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would
    // end with 2 instead of 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitConfig;
  }

  auto logger = spdlog::stderr_color_mt("orvex-edge");
  spdlog::set_default_logger(logger);
  // from_str turns an unknown name into off; the IsMember check above keeps a typo from silencing
  // the log.
  spdlog::set_level(spdlog::level::from_str(logLevel));

  auto cfg = orvex::edge::LoadConfigFile(configPath, orvex::edge::ProcessEnv());
  if (!cfg.ok()) {
    // Bypasses spdlog, so the reason shows even with --log-level off.
    std::fprintf(stderr, "orvex-edge: bad configuration: %s\n", cfg.error().Message().c_str());
    return kExitConfig;
  }
  if (auto warning = orvex::edge::SecretFileWarning(*cfg)) spdlog::warn("{}", *warning);
  if (checkOnly) return check(*cfg);

  // Signals are taken by this thread alone (sigwait); every thread started
  // from here on inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // sigwait needs these signals blocked: an unblocked SIGHUP would take its default action and end
  // the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed connection now fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  orvex::edge::Edge::Options opts;
  opts.watchFile = !noWatch;
  // cfg is moved from here; later reads go through the edge's Config().
  auto edge = orvex::edge::Edge::Start(std::move(*cfg), opts);
  if (!edge.ok()) {
    std::fprintf(stderr, "orvex-edge: cannot start: %s\n", edge.error().Message().c_str());
    return kExitStartup;
  }
  spdlog::info("edge {} serving: nodes on {}:{}, HTTP on {}:{}", (*edge)->Config()->edgeID,
               (*edge)->Config()->nodeListener.host, (*edge)->NodePort(), (*edge)->Config()->http.host,
               (*edge)->HttpPort());

  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      // The reload's result is dropped, so the loop keeps waiting whatever the outcome.
      spdlog::info("SIGHUP: reloading {}", configPath);
      (void)(*edge)->Reload();
      continue;
    }
    spdlog::info("{}: stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    break;
  }
  (*edge)->Stop();
  spdlog::info("stopped");
  return kExitOK;
}
