#include "orvex/edge/http_api.h"

#include <sys/socket.h>

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvex/base/context.h"
#include "orvex/base/format.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/node_sessions.h"
#include "orvex/edge/status_page.h"
#include "orvex/events/bus.h"

namespace orvex::edge {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A pause between checks of a waiting stream for a gone client or a stop.
constexpr auto kPollStep = std::chrono::milliseconds(250);
// Time-out of the runs and tunnels made for OpenAI-style requests.
constexpr int64_t kCompletionTimeoutSec = 300;
constexpr size_t kRememberedRuns = 4096;
// The largest request body taken (the server answers 413 beyond it): half a
// link frame, so that a body always fits the request sent to a node.
constexpr size_t kMaxRequestBody = 32u << 20;

thread_local Clock::time_point tRequestStart;

void sendError(httplib::Response& res, int status, const std::string& message, const std::string& type) {
  res.status = status;
  res.set_content(json{{"error", {{"message", message}, {"type", type}}}}.dump(), "application/json");
}

void sendJSON(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

json protoJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_primitive_fields = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) return json::object();
  return json::parse(out, nullptr, false);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json dispatchJSON(const dispatch::RunDispatch& d) {
  return json{{"run_id", d.RunID},
              {"node_id", d.NodeID},
              {"node_label", d.NodeLabel},
              {"model_group_key", d.ModelGroupKey},
              {"adapter", d.Adapter},
              {"target", d.Target},
              {"session_id", d.SessionID},
              {"background", d.Background},
              {"timeout_sec", d.TimeoutSec},
              {"estimated_input_tokens", d.EstimatedInputTokens},
              {"context_class", d.ContextClass},
              {"provider_id", d.ProviderID},
              {"provider_type", d.ProviderType},
              {"execution_path", d.ExecutionPath},
              {"queue_reason", d.QueueReason}};
}

json snapshotJSON(const dispatch::NodeSnapshot& s, const NodeSessions* sessions) {
  json j{{"node_id", s.NodeID},           {"alias", s.Alias},
         {"label", s.Label},              {"agent_kind", s.AgentKind},
         {"lifecycle_state", s.LifecycleState}, {"connected", true},
         {"config", s.Config ? protoJSON(RedactPayload(*s.Config)) : json(nullptr)}};
  json providers = json::array();
  for (const auto& p : s.ProviderSnapshots) providers.push_back(protoJSON(p));
  j["providers"] = std::move(providers);
  if (sessions != nullptr) {
    if (auto info = sessions->Info(s.NodeID)) {
      j["address"] = info->address;
      j["connected_at"] = info->connectedAtUnix;
      if (info->refresh) {
        j["config_refresh"] = {{"request_id", info->refresh->requestID},
                               {"changed_paths", info->refresh->changedPaths},
                               {"status", info->refresh->status},
                               {"restart_required_paths", info->refresh->restartRequiredPaths},
                               {"error", info->refresh->error}};
      }
    }
  }
  return j;
}

// Maps a submission error to its HTTP status, error type and queue outcome.
struct mappedError {
  int status;
  std::string type;
  std::string outcome;
};

mappedError mapSubmitError(const base::Error& err) {
  if (base::Is(err, dispatch::errQueueFull)) return {429, "rate_limit_error", "queue_full"};
  if (base::Is(err, dispatch::errQueueTimeout)) return {503, "service_unavailable", "queue_timeout"};
  const std::string& m = err.Message();
  if (m.starts_with("no connected nodes support") || m == "no nodes connected") {
    return {503, "service_unavailable", "no_provider"};
  }
  if (m.find("not found") != std::string::npos) return {404, "not_found_error", "error"};
  return {502, "upstream_error", "error"};
}

std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// The prompt a run-path adapter gets: the last user message (chat) or the
// prompt (completions).
std::string promptOf(const json& body, bool chat) {
  if (!chat) {
    if (body.contains("prompt") && body["prompt"].is_string()) return body["prompt"].get<std::string>();
    if (body.contains("prompt") && body["prompt"].is_array() && !body["prompt"].empty() &&
        body["prompt"][0].is_string()) {
      return body["prompt"][0].get<std::string>();
    }
    return "";
  }
  std::string out;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content")) out = contentText(m["content"]);
    }
  }
  return out;
}

bool isTerminal(const std::string& type) { return type == "complete" || type == "error" || type == "cancelled"; }

// Builds the OpenAI objects of a run's events.
class completionShaper {
 public:
  completionShaper(bool chat, std::string model, std::string id)
      : chat_(chat), model_(std::move(model)), id_(std::move(id)), created_(unixNow()) {}

  json chunk(const std::string& delta, const json& finish) const {
    json choice{{"index", 0}, {"finish_reason", finish}};
    if (chat_) {
      json d = json::object();
      if (!roleSent_) d["role"] = "assistant";
      if (!delta.empty() || finish.is_null()) d["content"] = delta;
      choice["delta"] = d;
    } else {
      choice["text"] = delta;
    }
    roleSent_ = true;
    return json{{"id", id_},
                {"object", chat_ ? "chat.completion.chunk" : "text_completion"},
                {"created", created_},
                {"model", model_},
                {"choices", json::array({choice})}};
  }

  json whole(const std::string& text, const orvex::Usage* usage) const {
    json choice{{"index", 0}, {"finish_reason", "stop"}};
    if (chat_) {
      choice["message"] = {{"role", "assistant"}, {"content", text}};
    } else {
      choice["text"] = text;
    }
    json j{{"id", id_},
           {"object", chat_ ? "chat.completion" : "text_completion"},
           {"created", created_},
           {"model", model_},
           {"choices", json::array({choice})}};
    if (usage != nullptr) j["usage"] = usageJSON(*usage);
    return j;
  }

  static json usageJSON(const orvex::Usage& u) {
    return json{{"prompt_tokens", u.input_tokens()},
                {"completion_tokens", u.output_tokens()},
                {"total_tokens", u.input_tokens() + u.output_tokens()}};
  }

 private:
  bool chat_;
  std::string model_;
  std::string id_;
  int64_t created_;
  mutable bool roleSent_ = false;
};

bool hopByHop(const std::string& name) {
  std::string n = config::ToLower(name);
  return n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "keep-alive" ||
         n == "upgrade" || n == "trailer" || n == "te" || n == "proxy-connection";
}

// Takes the next item of a stream relayed to an HTTP client: waits up to
// waitFor, in steps, so that a stop or a client that went away is noticed
// meanwhile. False when the daemon stops, the stream ends, the time passes
// or the client is gone.
template <class Queue, class Item>
bool nextForClient(Queue& q, Item& out, const std::stop_token& token, std::chrono::nanoseconds waitFor,
                   httplib::DataSink& sink) {
  const auto deadline = Clock::now() + waitFor;
  while (true) {
    const auto st = q.Take(out, {token}, std::min(deadline, Clock::now() + kPollStep));
    if (st == base::ChanStatus::kOk) return true;
    if (st != base::ChanStatus::kTimeout || Clock::now() >= deadline || !sink.is_writable()) return false;
  }
}

// Sends a cancel for a run whose client went away; the node's "cancelled"
// event then frees its slot.
void cancelRun(dispatch::Service& svc, const dispatch::RunDispatch& d) {
  dispatch::CancelRunRequest c{d.NodeID, d.RunID, d.Adapter, d.Target, d.SessionID};
  auto entry = svc.ResolveNode(d.NodeID);
  if (!entry.ok()) return;
  (void)dispatch::sendToNode(*entry, dispatch::BuildCancelRunRequest(c));
}

std::optional<std::string> optString(const json& body, const char* key, std::string& err) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string()) {
    err = fmt::format("{} must be a string", key);
    return std::nullopt;
  }
  return body[key].get<std::string>();
}

}  // namespace

std::string RouteLabel(const std::string& method, const std::string& path) {
  static const std::vector<std::pair<std::string, std::regex>> patterns = [] {
    std::vector<std::pair<std::string, std::regex>> v;
    for (const char* p : {"/", "/healthz", "/metrics", "/v1/models", "/v1/chat/completions", "/v1/completions",
                          "/v1/runs", "/v1/nodes", "/v1/capabilities", "/v1/edge/commands"}) {
      v.emplace_back(p, std::regex(std::string(p)));
    }
    v.emplace_back("/v1/runs/{id}/cancel", std::regex("/v1/runs/[^/]+/cancel"));
    v.emplace_back("/v1/nodes/{ref}/usage", std::regex("/v1/nodes/[^/]+/usage"));
    v.emplace_back("/v1/nodes/{ref}", std::regex("/v1/nodes/[^/]+"));
    return v;
  }();
  for (const auto& [label, re] : patterns) {
    if (std::regex_match(path, re)) return method + " " + label;
  }
  return "other";
}

HttpApi::HttpApi(std::shared_ptr<const EdgeConfig> cfg, std::shared_ptr<dispatch::Service> service,
                 std::shared_ptr<events::Bus> bus, std::shared_ptr<NodeSessions> sessions,
                 std::shared_ptr<Metrics> metrics)
    : service_(std::move(service)),
      bus_(std::move(bus)),
      sessions_(std::move(sessions)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
      cfg_(std::move(cfg)) {}

HttpApi::~HttpApi() { Stop(); }

base::Result<std::unique_ptr<HttpApi>> HttpApi::Start(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                                                      std::shared_ptr<dispatch::Service> service,
                                                      std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<NodeSessions> sessions,
                                                      std::shared_ptr<Metrics> metrics) {
  std::unique_ptr<HttpApi> api(
      new HttpApi(std::move(cfg), std::move(service), std::move(bus), std::move(sessions), std::move(metrics)));
  api->server_ = std::make_unique<httplib::Server>();
  const size_t threads = static_cast<size_t>(std::max<int64_t>(opts.threads, 4));
  api->server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // A keep-alive connection serves requests until it has been idle 2 s (it
  // holds a worker meanwhile); the library's default of 5 requests per
  // connection would make busy clients reconnect all the time.
  api->server_->set_keep_alive_timeout(2);
  api->server_->set_keep_alive_max_count(1000000);
  api->server_->set_payload_max_length(kMaxRequestBody);
  api->server_->set_tcp_nodelay(true);  // small responses and SSE chunks go out at once
  api->routes();
  // The library's own socket options share the port (SO_REUSEPORT), so a
  // second daemon on the same port would start and silently take half the
  // connections: bind with SO_REUSEADDR only, so that it fails instead.
  auto listenFd = std::make_shared<int>(-1);
  api->server_->set_socket_options([listenFd](int sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listenFd = sock;
  });
  int port = opts.port;
  if (opts.port == 0) {
    port = api->server_->bind_to_any_port(opts.host);
    if (port <= 0) return base::Error(fmt::format("HTTP listener on {}:0: cannot bind", opts.host));
  } else if (!api->server_->bind_to_port(opts.host, opts.port)) {
    return base::Error(fmt::format("HTTP listener on {}:{}: cannot bind", opts.host, opts.port));
  }
  // The library listens with a backlog of 5: a burst of new connections
  // would overflow it and wait out SYN retries (a second or more). Listening
  // again on the bound socket raises the backlog.
  if (*listenFd >= 0) (void)::listen(*listenFd, SOMAXCONN);
  api->port_ = static_cast<uint16_t>(port);
  api->serverThread_ = std::thread([srv = api->server_.get()] { srv->listen_after_bind(); });
  return api;
}

void HttpApi::Stop() {
  if (!server_) return;
  stop_.request_stop();
  server_->stop();
  if (serverThread_.joinable()) serverThread_.join();
}

void HttpApi::SetConfig(std::shared_ptr<const EdgeConfig> cfg) {
  base::MutexLock lk(mu_);
  cfg_ = std::move(cfg);
}

std::shared_ptr<const EdgeConfig> HttpApi::config() const {
  base::MutexLock lk(mu_);
  return cfg_;
}

bool HttpApi::authorized(const httplib::Request& req) const {
  auto cfg = config();
  if (!cfg || cfg->http.apiKeys.empty()) return true;
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const std::string given = h.size() > kBearer.size() && h.starts_with(kBearer) ? h.substr(kBearer.size()) : "";
  bool ok = false;
  for (const auto& k : cfg->http.apiKeys) ok = ConstantTimeEquals(k, given) || ok;  // compare with every key
  return ok && !given.empty();
}

void HttpApi::routes() {
  httplib::Server& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tRequestStart = Clock::now();
    if (req.path != "/healthz" && !authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      sendError(res, 401, "invalid or missing API key", "authentication_error");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    metrics_->HttpRequest(RouteLabel(req.method, req.path), res.status, Clock::now() - tRequestStart);
    if (res.status >= 500) spdlog::warn("HTTP {} {} -> {}", req.method, req.path, res.status);
  });
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Only the library's own refusals get a JSON body; a relayed upstream
    // error (a streamed body) keeps its own.
    if (res.body.empty() && !res.content_provider_) {
      const bool notFound = res.status == 404;
      sendError(res, res.status,
                fmt::format("{} {}: {}", req.method, req.path, notFound ? "no such route" : "request refused"),
                notFound ? "not_found_error" : "invalid_request_error");
    }
  });
  auto wrap = [this](void (HttpApi::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      try {
        (this->*fn)(req, res);
      } catch (const std::exception& e) {
        spdlog::error("HTTP {} {}: {}", req.method, req.path, e.what());
        sendError(res, 500, "internal error", "server_error");
      }
    };
  };
  s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(StatusPageHTML(), "text/html"); });
  s.Get("/healthz", wrap(&HttpApi::handleHealth));
  s.Get("/metrics", wrap(&HttpApi::handleMetrics));
  s.Get("/v1/models", wrap(&HttpApi::handleModels));
  s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      handleCompletion(req, res, true);
    } catch (const std::exception& e) {
      spdlog::error("HTTP {} {}: {}", req.method, req.path, e.what());
      sendError(res, 500, "internal error", "server_error");
    }
  });
  s.Post("/v1/completions", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      handleCompletion(req, res, false);
    } catch (const std::exception& e) {
      spdlog::error("HTTP {} {}: {}", req.method, req.path, e.what());
      sendError(res, 500, "internal error", "server_error");
    }
  });
  s.Post("/v1/runs", wrap(&HttpApi::handleRunSubmit));
  s.Post(R"(/v1/runs/([^/]+)/cancel)", wrap(&HttpApi::handleRunCancel));
  s.Get("/v1/nodes", wrap(&HttpApi::handleNodes));
  s.Get(R"(/v1/nodes/([^/]+)/usage)", wrap(&HttpApi::handleNodeUsage));
  s.Get(R"(/v1/nodes/([^/]+))", wrap(&HttpApi::handleNode));
  s.Get("/v1/capabilities", wrap(&HttpApi::handleCapabilities));
  s.Post("/v1/edge/commands", wrap(&HttpApi::handleEdgeCommand));
}

void HttpApi::handleHealth(const httplib::Request&, httplib::Response& res) {
  const dispatch::HealthStatusView h = service_->HealthStatus();
  json caps = json::array();
  for (const auto& c : h.Capabilities) caps.push_back(protoJSON(c));
  json nodes = json::array();
  for (const auto& n : h.Nodes) nodes.push_back({{"node_id", n.NodeID}, {"label", n.Label}, {"state", n.LifecycleState}});
  sendJSON(res, {{"status", "ok"}, {"nodes", nodes}, {"capabilities", caps}});
}

void HttpApi::handleMetrics(const httplib::Request&, httplib::Response& res) {
  res.set_content(metrics_->Render(*service_, bus_.get()), "text/plain; version=0.0.4");
}

void HttpApi::handleModels(const httplib::Request&, httplib::Response& res) {
  auto cfg = config();
  json data = json::array();
  if (cfg) {
    for (const auto& m : cfg->catalog) {
      json e{{"id", m.ID}, {"object", "model"}, {"created", 0}, {"owned_by", cfg->edgeID}};
      if (!m.DisplayName.empty()) e["display_name"] = m.DisplayName;
      if (m.ContextWindowTokens > 0) e["context_window_tokens"] = m.ContextWindowTokens;
      if (m.DefaultMaxTokens > 0) e["default_max_tokens"] = m.DefaultMaxTokens;
      data.push_back(std::move(e));
    }
  }
  sendJSON(res, {{"object", "list"}, {"data", data}});
}

void HttpApi::handleCapabilities(const httplib::Request&, httplib::Response& res) {
  json caps = json::array();
  for (const auto& c : service_->GetCapabilities()) caps.push_back(protoJSON(c));
  sendJSON(res, {{"capabilities", caps}});
}

void HttpApi::handleNodes(const httplib::Request&, httplib::Response& res) {
  json nodes = json::array();
  for (const auto& n : service_->ListNodeSnapshots()) nodes.push_back(snapshotJSON(n, sessions_.get()));
  sendJSON(res, {{"nodes", nodes}});
}

void HttpApi::handleNode(const httplib::Request& req, httplib::Response& res) {
  auto snap = service_->ResolveNodeSnapshot(req.matches[1]);
  if (!snap.ok()) {
    sendError(res, 404, snap.error().Message(), "not_found_error");
    return;
  }
  // ResolveNodeSnapshot carries the entry's own fields; the full view comes
  // from the list.
  for (const auto& n : service_->ListNodeSnapshots()) {
    if (n.NodeID == snap->NodeID) {
      sendJSON(res, snapshotJSON(n, sessions_.get()));
      return;
    }
  }
  sendJSON(res, snapshotJSON(*snap, sessions_.get()));
}

void HttpApi::handleNodeUsage(const httplib::Request& req, httplib::Response& res) {
  dispatch::UsageStatusRequest u;
  u.NodeRef = req.matches[1];
  u.Adapter = req.get_param_value("adapter");
  u.Target = req.get_param_value("target");
  u.SessionID = req.get_param_value("session_id");
  if (req.has_param("timeout_sec")) {
    try {
      u.TimeoutSec = std::stoll(req.get_param_value("timeout_sec"));
    } catch (const std::exception&) {
      sendError(res, 400, "timeout_sec must be an integer", "invalid_request_error");
      return;
    }
  }
  if (auto entry = service_->ResolveNode(u.NodeRef); !entry.ok()) {
    sendError(res, 404, entry.error().Message(), "not_found_error");
    return;
  }
  auto view = service_->UsageStatus(base::Context::Background(), u);
  if (!view.ok()) {
    sendError(res, 502, view.error().Message(), "upstream_error");
    return;
  }
  json j{{"node_id", view->NodeID},
         {"node_label", view->NodeLabel},
         {"adapter", view->Adapter},
         {"target", view->Target},
         {"session_id", view->SessionID},
         {"usage_status", view->UsageStatus ? protoJSON(*view->UsageStatus) : json(nullptr)}};
  sendJSON(res, j);
}

void HttpApi::handleEdgeCommand(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    sendError(res, 400, "the body must be a JSON object", "invalid_request_error");
    return;
  }
  orvex::EdgeCommandRequest cmd;
  std::string err;
  for (auto [key, setter] : std::initializer_list<std::pair<const char*, void (orvex::EdgeCommandRequest::*)(const std::string&)>>{
           {"request_id", &orvex::EdgeCommandRequest::set_request_id},
           {"command_id", &orvex::EdgeCommandRequest::set_command_id},
           {"target_selector", &orvex::EdgeCommandRequest::set_target_selector},
           {"operation", &orvex::EdgeCommandRequest::set_operation}}) {
    if (auto v = optString(body, key, err)) (cmd.*setter)(*v);
    if (!err.empty()) {
      sendError(res, 400, err, "invalid_request_error");
      return;
    }
  }
  if (body.contains("parameters")) {
    if (!body["parameters"].is_object()) {
      sendError(res, 400, "parameters must be an object of strings", "invalid_request_error");
      return;
    }
    for (auto& [k, v] : body["parameters"].items()) {
      if (!v.is_string()) {
        sendError(res, 400, fmt::format("parameters.{} must be a string", k), "invalid_request_error");
        return;
      }
      (*cmd.mutable_parameters())[k] = v.get<std::string>();
    }
  }
  json events = json::array();
  auto out = service_->ExecuteCommand(base::Context::Background(), cmd,
                                      [&events](const orvex::EdgeCommandEvent& ev) { events.push_back(protoJSON(ev)); });
  if (!out.ok()) {
    sendError(res, 400, out.error().Message(), "invalid_request_error");
    return;
  }
  orvex::EdgeCommandResponse r = *out;
  r.set_request_id(cmd.request_id());
  r.set_command_id(cmd.command_id());
  if (auto cfg = config()) r.set_edge_id(cfg->edgeID);
  sendJSON(res, {{"response", protoJSON(r)}, {"events", events}});
}

void HttpApi::rememberRunNode(const std::string& runID, const std::string& nodeID) {
  base::MutexLock lk(mu_);
  if (runNodes_.emplace(runID, nodeID).second) runOrder_.push_back(runID);
  if (runOrder_.size() > kRememberedRuns) {
    runNodes_.erase(runOrder_.front());
    runOrder_.erase(runOrder_.begin());
  }
}

std::string HttpApi::runNode(const std::string& runID) const {
  base::MutexLock lk(mu_);
  auto it = runNodes_.find(runID);
  return it == runNodes_.end() ? "" : it->second;
}

void HttpApi::handleRunCancel(const httplib::Request& req, httplib::Response& res) {
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    sendError(res, 400, "the body must be a JSON object", "invalid_request_error");
    return;
  }
  std::string err;
  dispatch::CancelRunRequest c;
  c.RunID = req.matches[1];
  c.NodeRef = optString(body, "node", err).value_or(runNode(c.RunID));
  c.Adapter = optString(body, "adapter", err).value_or("");
  c.Target = optString(body, "target", err).value_or("");
  c.SessionID = optString(body, "session_id", err).value_or("");
  if (!err.empty()) {
    sendError(res, 400, err, "invalid_request_error");
    return;
  }
  auto entry = service_->ResolveNode(c.NodeRef);
  if (!entry.ok()) {
    sendError(res, 404, entry.error().Message(), "not_found_error");
    return;
  }
  const orvex::CancelRequest msg = dispatch::BuildCancelRunRequest(c);
  if (auto st = dispatch::sendToNode(*entry, msg); !st.ok()) {
    sendError(res, 502, st.error().Message(), "upstream_error");
    return;
  }
  sendJSON(res, {{"run_id", c.RunID}, {"node_id", (*entry)->NodeID}, {"status", "cancel_sent"}});
}

void HttpApi::handleRunSubmit(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    sendError(res, 400, "the body must be a JSON object", "invalid_request_error");
    return;
  }
  dispatch::SubmitRunRequest r;
  std::string err;
  try {
    r.NodeRef = optString(body, "node", err).value_or("");
    r.RunID = optString(body, "run_id", err).value_or("");
    r.ModelGroupKey = optString(body, "model_group_key", err).value_or("");
    r.Adapter = optString(body, "adapter", err).value_or("");
    r.Target = optString(body, "target", err).value_or("");
    r.SessionID = optString(body, "session_id", err).value_or("");
    r.Workspace = optString(body, "workspace", err).value_or("");
    r.Prompt = optString(body, "prompt", err).value_or("");
    r.ContextClass = optString(body, "context_class", err).value_or("");
    if (body.contains("input") && !body["input"].is_null()) {
      if (!body["input"].is_object()) throw std::invalid_argument("input must be an object");
      r.Input = body["input"].get<dispatch::RunInput>();
    }
    if (body.contains("metadata") && !body["metadata"].is_null()) {
      r.Metadata = body["metadata"].get<dispatch::StringMap>();
    }
    r.Background = body.value("background", false);
    r.TimeoutSec = body.value("timeout_sec", int64_t{0});
    r.MaxQueue = body.value("max_queue", int64_t{0});
    r.QueueTimeoutMS = body.value("queue_timeout_ms", int64_t{0});
    r.EstimatedInputTokens = body.value("estimated_input_tokens", int64_t{0});
    r.ProviderPool = body.value("provider_pool", false);
  } catch (const std::exception& e) {
    sendError(res, 400, fmt::format("bad run request: {}", e.what()), "invalid_request_error");
    return;
  }
  if (!err.empty()) {
    sendError(res, 400, err, "invalid_request_error");
    return;
  }
  const bool stream = body.value("stream", false);
  if (r.ProviderPool && r.ModelGroupKey.empty()) {
    sendError(res, 400, "model_group_key is required for a provider-pool run", "invalid_request_error");
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = service_->SubmitRun(ctx, r);
  cancel();
  if (!run.ok()) {
    const mappedError m = mapSubmitError(run.error());
    if (r.ProviderPool) metrics_->QueueOutcome(m.outcome);
    if (m.status == 429) res.set_header("Retry-After", "1");
    sendError(res, m.status, run.error().Message(), m.type);
    return;
  }
  std::shared_ptr<dispatch::RunResult> handle = *run;
  const dispatch::RunDispatch d = handle->Dispatch();
  if (r.ProviderPool) metrics_->QueueOutcome(d.QueueReason);
  rememberRunNode(d.RunID, d.NodeID);
  const dispatch::RunStream rs = handle->Stream();
  if (r.Background || !rs.Events) {
    handle->Close();
    sendJSON(res, {{"run_id", d.RunID}, {"dispatch", dispatchJSON(d)}, {"status", "accepted"}}, 202);
    return;
  }
  const auto waitFor = handle->WaitTimeout();
  if (stream) {
    streamRunEvents(res, handle, d, [](const orvex::RunEvent& ev) { return "data: " + protoJSON(ev).dump() + "\n\n"; });
    return;
  }
  // Wait for the terminal event and return the collected output.
  const auto deadline = Clock::now() + waitFor;
  std::string output;
  json events = json::array();
  events::RunEventPtr ev;
  std::optional<orvex::RunEvent> last;
  while (rs.Events->Take(ev, {stop_.get_token()}, deadline) == base::ChanStatus::kOk) {
    output += ev->delta();
    events.push_back(protoJSON(*ev));
    if (isTerminal(ev->type())) {
      last = *ev;
      break;
    }
  }
  handle->Close();
  if (!last) {
    cancelRun(*service_, d);
    sendError(res, 504, "the run did not end in time", "timeout_error");
    return;
  }
  json out{{"run_id", d.RunID}, {"dispatch", dispatchJSON(d)}, {"status", last->type()},
           {"output", output},  {"error", last->error()},       {"events", events}};
  if (last->has_usage()) out["usage"] = protoJSON(last->usage());
  sendJSON(res, out);
}

// Streams a run's events as Server-Sent Events: each event is written as the
// text render gives for it (nothing for ""), and the terminal event ends the
// response. A client that leaves before the end cancels the run on its node,
// whose "cancelled" event frees the run's slot.
void HttpApi::streamRunEvents(httplib::Response& res, std::shared_ptr<dispatch::RunResult> handle,
                              const dispatch::RunDispatch& d, std::function<std::string(const orvex::RunEvent&)> render) {
  const dispatch::RunStream rs = handle->Stream();
  const auto waitFor = handle->WaitTimeout();
  auto token = stop_.get_token();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [rs, token, waitFor, finished, render = std::move(render)](size_t, httplib::DataSink& sink) {
        if (finished->load()) {
          sink.done();
          return true;
        }
        events::RunEventPtr ev;
        if (!nextForClient(*rs.Events, ev, token, waitFor, sink)) return false;
        const std::string text = render(*ev);
        if (!text.empty() && !sink.write(text.data(), text.size())) return false;
        if (isTerminal(ev->type())) {
          finished->store(true);
          sink.done();
        }
        return true;
      },
      [this, handle, d, finished](bool) {
        if (!finished->load()) cancelRun(*service_, d);
        handle->Close();
      });
}

void HttpApi::handleCompletion(const httplib::Request& req, httplib::Response& res, bool chat) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    sendError(res, 400, "the body must be a JSON object", "invalid_request_error");
    return;
  }
  if (!body.contains("model") || !body["model"].is_string() || body["model"].get<std::string>().empty()) {
    sendError(res, 400, "model is required", "invalid_request_error");
    return;
  }
  if (chat && (!body.contains("messages") || !body["messages"].is_array())) {
    sendError(res, 400, "messages must be a list", "invalid_request_error");
    return;
  }
  if (body.contains("stream") && !body["stream"].is_boolean()) {
    sendError(res, 400, "stream must be true or false", "invalid_request_error");
    return;
  }
  const std::string model = body["model"].get<std::string>();
  const bool stream = body.value("stream", false);
  auto cfg = config();
  bool known = false;
  if (cfg) {
    for (const auto& m : cfg->catalog) known = known || m.ID == model;
  }
  if (!known) {
    sendError(res, 404, fmt::format("model {} not found", base::Quote(model)), "not_found_error");
    return;
  }

  dispatch::ProviderPoolDispatchRequest pr;
  pr.Run.ModelGroupKey = model;
  pr.Run.ProviderPool = true;
  pr.Run.Target = model;
  pr.Run.Prompt = promptOf(body, chat);
  pr.Run.TimeoutSec = kCompletionTimeoutSec;
  pr.Run.EstimatedInputTokens = static_cast<int64_t>(req.body.size() / 4);
  dispatch::RunInput input;
  input["prompt"] = pr.Run.Prompt;
  if (chat) input["messages"] = body["messages"];
  input["model"] = model;
  for (const char* k : {"max_tokens", "temperature", "top_p", "stop"}) {
    if (body.contains(k)) input[k] = body[k];
  }
  pr.Run.Input = std::move(input);
  pr.Tunnel.Method = "POST";
  pr.Tunnel.Path = req.path;
  pr.Tunnel.Headers = dispatch::StringMap{{"Content-Type", "application/json"},
                                          {"Accept", stream ? "text/event-stream" : "application/json"}};
  pr.Tunnel.Stream = stream;
  pr.Tunnel.TimeoutSec = kCompletionTimeoutSec;
  pr.Tunnel.BuildBody = [body](const std::string& target) -> base::Result<std::string> {
    json b = body;
    b["model"] = target;
    return b.dump();
  };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto out = service_->SubmitProviderPool(ctx, std::move(pr));
  cancel();
  if (!out.ok()) {
    const mappedError m = mapSubmitError(out.error());
    metrics_->QueueOutcome(m.outcome);
    if (m.status == 429) res.set_header("Retry-After", "1");
    sendError(res, m.status, out.error().Message(), m.type);
    return;
  }
  metrics_->QueueOutcome(out->DispatchInfo.QueueReason);
  const dispatch::RunDispatch d = out->DispatchInfo;
  auto token = stop_.get_token();

  if (out->Tunnel) {
    std::shared_ptr<dispatch::ProviderTunnelResult> tunnel = out->Tunnel;
    auto frames = tunnel->Stream().Frames;
    const auto waitFor = tunnel->WaitTimeout();
    // Closing the tunnel frees its slot on the edge at once; a tunnel closed
    // before its end also tells the node, whose adapter then stops the
    // upstream request and frees the node's own slot.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto closeTunnel = [this, tunnel, d, ended] {
      tunnel->Close();
      if (!ended->load()) cancelRun(*service_, d);
    };
    // The response starts with the upstream's status and headers.
    dispatch::ProviderTunnelFramePtr first;
    auto st = frames->Take(first, {token}, Clock::now() + waitFor);
    if (st != base::ChanStatus::kOk) {
      closeTunnel();
      sendError(res, 504, "the model server did not answer in time", "timeout_error");
      return;
    }
    if (first->kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR) {
      ended->store(true);  // the node has ended it
      closeTunnel();
      sendError(res, 502, first->error().empty() ? "the model server failed" : first->error(), "upstream_error");
      return;
    }
    std::string contentType = stream ? "text/event-stream" : "application/json";
    auto pendingBody = std::make_shared<std::string>();
    if (first->kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START) {
      res.status = first->status_code() > 0 ? first->status_code() : 200;
      for (const auto& [k, v] : first->headers()) {
        if (hopByHop(k)) continue;
        if (config::ToLower(k) == "content-type") {
          contentType = v;
          continue;
        }
        res.set_header(k, v);
      }
      *pendingBody = first->body();
    } else {
      res.status = 200;
      *pendingBody = first->body();
    }
    ended->store(first->kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
    res.set_chunked_content_provider(
        contentType,
        [frames, token, waitFor, pendingBody, ended](size_t, httplib::DataSink& sink) {
          if (!pendingBody->empty()) {
            std::string b = std::move(*pendingBody);
            pendingBody->clear();
            return sink.write(b.data(), b.size());
          }
          if (ended->load()) {
            sink.done();
            return true;
          }
          dispatch::ProviderTunnelFramePtr f;
          if (!nextForClient(*frames, f, token, waitFor, sink)) return false;
          switch (f->kind()) {
            case orvex::PROVIDER_TUNNEL_FRAME_KIND_END:
              ended->store(true);
              if (!f->body().empty() && !sink.write(f->body().data(), f->body().size())) return false;
              sink.done();
              return true;
            case orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR:
              ended->store(true);
              return false;  // the status is already sent: cut the response short
            default:
              if (f->body().empty()) return true;
              return sink.write(f->body().data(), f->body().size());
          }
        },
        [closeTunnel](bool) { closeTunnel(); });
    return;
  }

  // The run path: the run's events become OpenAI objects.
  std::shared_ptr<dispatch::RunResult> run = out->Run;
  const dispatch::RunStream rs = run->Stream();
  const auto waitFor = run->WaitTimeout();
  auto shaper = std::make_shared<completionShaper>(chat, model, fmt::format("{}-{}", chat ? "chatcmpl" : "cmpl", d.RunID));
  if (stream) {
    streamRunEvents(res, run, d, [shaper](const orvex::RunEvent& ev) {
      std::string outText;
      if (ev.type() == "complete") {
        json last = shaper->chunk("", "stop");
        if (ev.has_usage()) last["usage"] = completionShaper::usageJSON(ev.usage());
        if (!ev.delta().empty()) outText += "data: " + shaper->chunk(ev.delta(), nullptr).dump() + "\n\n";
        outText += "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
      } else if (ev.type() == "error" || ev.type() == "cancelled") {
        json e{{"error", {{"message", ev.error().empty() ? ev.type() : ev.error()}, {"type", "upstream_error"}}}};
        outText = "data: " + e.dump() + "\n\ndata: [DONE]\n\n";
      } else if (!ev.delta().empty()) {
        outText = "data: " + shaper->chunk(ev.delta(), nullptr).dump() + "\n\n";
      }
      return outText;
    });
    return;
  }
  const auto deadline = Clock::now() + waitFor;
  std::string text;
  events::RunEventPtr ev;
  std::optional<orvex::RunEvent> last;
  while (rs.Events->Take(ev, {token}, deadline) == base::ChanStatus::kOk) {
    text += ev->delta();
    if (isTerminal(ev->type())) {
      last = *ev;
      break;
    }
  }
  run->Close();
  if (!last) {
    cancelRun(*service_, d);
    sendError(res, 504, "the run did not end in time", "timeout_error");
    return;
  }
  if (last->type() != "complete") {
    sendError(res, 502, last->error().empty() ? "the run ended with " + last->type() : last->error(),
              "upstream_error");
    return;
  }
  sendJSON(res, shaper->whole(text, last->has_usage() ? &last->usage() : nullptr));
}

}  // namespace orvex::edge
