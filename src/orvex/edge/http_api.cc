/*
 * Takes each HTTP request through a check of its head, a route lookup and a handler, then records
 * its outcome. checkHead decides on API key or host names first and on the route second, handle
 * runs the matched handler, and finished feeds the metrics. Calls that may block are passed to a
 * bounded pool, which has to exist before the server starts and is stopped after it. The route
 * table is filled before serving and read without a lock, while the configuration snapshot and the
 * record of submitted runs share mu_.
 */
#include "orvex/edge/http_api.h"

#include <openssl/sha.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvex/base/format.h"
#include "orvex/base/thread_cache.h"
#include "orvex/dispatch/dispatch.h"
#include "orvex/edge/blocking_pool.h"
#include "orvex/edge/http_replies.h"
#include "orvex/edge/metrics.h"
#include "orvex/edge/openai_request.h"
#include "orvex/edge/status_page.h"

namespace orvex::edge {

namespace {

using json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 are where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host part of a Host header or of an origin's authority: without the
// port, IPv6 brackets removed, lower case.
std::string hostPart(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket everything after the opening one is taken.
    return lower(authority.substr(1, close == std::string_view::npos ? authority.size() - 1 : close - 1));
  }
  const size_t colon = authority.rfind(':');
  // A port is cut off only when there is exactly one colon: "Example.com:8080" becomes
  // "example.com", while a bare "::1" has two and stays whole.
  if (colon != std::string_view::npos && authority.find(':') == colon) authority = authority.substr(0, colon);
  return lower(authority);
}

bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// The names a request may use for this listener when no API keys protect
// it: its own address, the loopback names when it listens there, and the
// configured extra hosts.
bool hostAllowed(const std::string& host, const EdgeConfig& cfg, std::string_view selfHost) {
  // Covers a missing Host header and an origin without a host, before an empty name could equal an
  // empty entry or selfHost.
  if (host.empty()) return false;
  for (const auto& h : cfg.http.allowedHosts) {
    if (lower(h) == host) return true;
  }
  const std::string listen = lower(cfg.http.host);
  // hostPart also removes brackets from the configured address, so a listener on "[::1]" matches
  // the bare "::1" taken from a request.
  if (!isWildcard(listen) && host == hostPart(listen)) return true;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  // A wildcard listener the operator opened on purpose: any name the request
  // itself was sent to (checked against Origin below).
  return isWildcard(listen) && cfg.http.allowedHosts.empty() && host == selfHost;
}

// A digest of an API key: what is kept to know a run's owner.
std::string keyDigest(const std::string& key) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
  // The result is the 32 raw digest bytes, not hex text. It may contain zero bytes, hence the
  // explicit length.
  return std::string(reinterpret_cast<const char*>(md), sizeof(md));
}

}  // namespace

// A null metrics is replaced by a fresh object, so the other methods use metrics_ without testing
// it.
HttpApi::HttpApi(Options opts, std::shared_ptr<const EdgeConfig> cfg, std::shared_ptr<dispatch::Service> service,
                 std::shared_ptr<events::Bus> bus, std::shared_ptr<NodeSessions> sessions,
                 std::shared_ptr<Metrics> metrics)
    : opts_(std::move(opts)),
      service_(std::move(service)),
      bus_(std::move(bus)),
      sessions_(std::move(sessions)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<Metrics>()),
      started_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()),
      cfg_(std::move(cfg)) {}

// The server's hooks hold a raw pointer to this object, so the server must be stopped before the
// members go away.
HttpApi::~HttpApi() { Stop(); }

base::Result<std::unique_ptr<HttpApi>> HttpApi::Start(Options opts, std::shared_ptr<const EdgeConfig> cfg,
                                                      std::shared_ptr<dispatch::Service> service,
                                                      std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<NodeSessions> sessions,
                                                      std::shared_ptr<Metrics> metrics) {
  std::unique_ptr<HttpApi> api(new HttpApi(std::move(opts), std::move(cfg), std::move(service), std::move(bus),
                                           std::move(sessions), std::move(metrics)));
  // Both the routes and the pool are in place before HttpServer::Start, since a request may arrive
  // as soon as the port is open.
  api->routes();
  api->pool_ = std::make_unique<BlockingPool>(api->opts_.limits.blockingThreads, api->opts_.limits.blockingQueue);
  HttpServer::Options so;
  so.host = api->opts_.host;
  so.port = api->opts_.port;
  so.limits = api->opts_.limits;
  so.tlsCertFile = api->opts_.tlsCertFile;
  so.tlsKeyFile = api->opts_.tlsKeyFile;
  HttpServerHooks hooks;
  // The object lives on the heap, so this pointer stays right when the unique_ptr is moved to the
  // caller.
  HttpApi* raw = api.get();
  hooks.checkHead = [raw](const HttpRequest& req) { return raw->checkHead(req); };
  hooks.handle = [raw](std::shared_ptr<HttpExchange> ex) { raw->handle(ex); };
  hooks.finished = [raw](const HttpRequest& req, int status, std::chrono::nanoseconds d) {
    raw->finished(req, status, d);
  };
  auto server = HttpServer::Start(std::move(so), std::move(hooks));
  if (!server.ok()) {
    api->pool_->Stop();
    return server.error();
  }
  api->server_ = std::move(*server);
  return api;
}

uint16_t HttpApi::Port() const { return server_ ? server_->Port() : 0; }
std::shared_ptr<link::ReadLoop> HttpApi::NodeLinkLoop() const { return server_ ? server_->NodeLinkLoop() : nullptr; }

void HttpApi::Stop() {
  // The server stops first because handlers of draining requests may still submit to the pool.
  if (server_) server_->Stop();
  if (pool_) pool_->Stop();
}

void HttpApi::SetConfig(std::shared_ptr<const EdgeConfig> cfg) {
  std::shared_ptr<const EdgeConfig> before;
  {
    base::MutexLock lk(mu_);
    // Keeping the old pointer until the function returns means that, if this was the last
    // reference, the old configuration is destroyed after mu_ is released.
    before = cfg_;
    cfg_ = cfg;
  }
  // Certificates are swapped only on a server already running TLS and only when the new
  // configuration names one. Turning TLS on or off waits for the next start.
  if (server_ && server_->TLS() && cfg && !cfg->http.tlsCertFile.empty()) {
    // Reloaded every time: the files may have been replaced in place.
    if (auto st = server_->SetTLS(cfg->http.tlsCertFile, cfg->http.tlsKeyFile); !st.ok()) {
      spdlog::error("HTTP TLS certificate not reloaded, keeping the running one: {}", st.error().Message());
    }
  }
}

std::shared_ptr<const EdgeConfig> HttpApi::config() const {
  base::MutexLock lk(mu_);
  return cfg_;
}

void HttpApi::routes() {
  // Wraps a member function as a route handler. The lambdas capture this, so the table must not be
  // used after the HttpApi is gone.
  auto bind = [this](void (HttpApi::*fn)(const Exchange&, const Params&)) {
    return [this, fn](const Exchange& ex, const Params& p) { (this->*fn)(ex, p); };
  };
  RouteTable& r = routes_;
  r.Add("GET", "/", [](const Exchange& ex, const Params&) {
    ex->Reply(200, "text/html; charset=utf-8", StatusPageHTML(), StatusPageHeaders());
  });
  r.Add("GET", "/healthz", bind(&HttpApi::handleHealth), /*open=*/true);
  r.Add("GET", "/metrics", bind(&HttpApi::handleMetrics));
  r.Add("GET", "/v1/models", bind(&HttpApi::handleModels));
  r.Add("GET", "/v1/models/{id}", bind(&HttpApi::handleModel));
  // Both completion routes share one handler; the flag is true for the chat form and false for the
  // plain one.
  r.Add("POST", "/v1/chat/completions", [this](const Exchange& ex, const Params&) { handleCompletion(ex, true); });
  r.Add("POST", "/v1/completions", [this](const Exchange& ex, const Params&) { handleCompletion(ex, false); });
  r.Add("POST", "/v1/runs", bind(&HttpApi::handleRunSubmit));
  r.Add("POST", "/v1/runs/{id}/cancel", bind(&HttpApi::handleRunCancel));
  r.Add("GET", "/v1/nodes", bind(&HttpApi::handleNodes));
  r.Add("GET", "/v1/nodes/{ref}", bind(&HttpApi::handleNode));
  r.Add("GET", "/v1/nodes/{ref}/usage", bind(&HttpApi::handleNodeUsage));
  r.Add("GET", "/v1/capabilities", bind(&HttpApi::handleCapabilities));
  r.Add("POST", "/v1/edge/commands", bind(&HttpApi::handleEdgeCommand));
}

std::optional<std::string> HttpApi::callerKey(const HttpRequest& req, const EdgeConfig& cfg) const {
  if (cfg.http.apiKeys.empty()) return std::string();
  // "Bearer KEY"; the scheme is case-insensitive.
  const std::string h = req.Header("Authorization");
  std::string given;
  // "bearer " has seven characters, so at least one more must follow. "Bearer abc" gives "abc";
  // "Basic abc" leaves given empty.
  if (h.size() > 7 && lower(std::string_view(h).substr(0, 7)) == "bearer ") {
    std::string_view rest = std::string_view(h).substr(7);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    given = std::string(rest);
  }
  bool ok = false;
  // The comparison stands left of || so that it runs for each key. The other way round it would
  // stop after a match, and the response time would hint at which key matched.
  for (const auto& k : cfg.http.apiKeys) ok = ConstantTimeEquals(k, given) || ok;  // compare with every key
  // An empty key is refused even if the configured list contains one. The empty string thus keeps
  // its single meaning for callers, that no keys are configured.
  if (!ok || given.empty()) return std::nullopt;
  return given;
}

// An empty result lets the request go on to its body and to handle; a refusal is the final answer.
std::optional<HttpRefusal> HttpApi::checkHead(const HttpRequest& req) {
  const auto cfg = config();
  const auto match = routes_.Find(req.method, req.path);
  // Without a matching route the request counts as not open, so with keys configured a caller
  // lacking one gets 401 for an unknown path, not 404.
  const bool open = match.route != nullptr && match.route->open;
  if (cfg && !cfg->http.apiKeys.empty()) {
    if (!open && !callerKey(req, *cfg)) {
      return HttpRefusal{401, "invalid or missing API key", "authentication_error", {{"WWW-Authenticate", "Bearer"}}};
    }
  } else if (cfg) {
    // No keys: only this listener's own names, and no other site's pages.
    const std::string host = hostPart(req.Header("Host"));
    // The Host name is passed as its own selfHost, so a wildcard listener without allowed hosts
    // accepts any non-empty name here. The Origin test below then compares against that name.
    if (!hostAllowed(host, *cfg, host)) {
      return HttpRefusal{403, fmt::format("host {} is not allowed", base::Quote(req.Header("Host"))),
                         "permission_error", {}};
    }
    if (req.HasHeader("Origin")) {
      const std::string origin = req.Header("Origin");
      const size_t scheme = origin.find("://");
      const std::string originHost = scheme == std::string::npos ? "" : hostPart(origin.substr(scheme + 3));
      if (!hostAllowed(originHost, *cfg, host)) {
        return HttpRefusal{403, fmt::format("requests from origin {} are not allowed", base::Quote(origin)),
                           "permission_error", {}};
      }
    } else if (lower(req.Header("Sec-Fetch-Site")) == "cross-site") {
      // Browsers leave Origin out of some requests, such as plain GETs for images, and this header
      // still marks those as coming from another site. Clients that send neither header pass.
      return HttpRefusal{403, "cross-site requests are not allowed", "permission_error", {}};
    }
  }
  switch (match.outcome) {
    case RouteTable::Outcome::kNotFound:
      return HttpRefusal{404, fmt::format("{} {}: no such route", req.method, req.path), "not_found_error", {}};
    case RouteTable::Outcome::kWrongMethod:
      return HttpRefusal{405, fmt::format("{} {}: method not allowed", req.method, req.path),
                         "invalid_request_error", {{"Allow", match.allow}}};
    case RouteTable::Outcome::kFound:
      break;
  }
  return std::nullopt;
}

void HttpApi::handle(const Exchange& ex) {
  // The lookup is repeated because checkHead does not keep its match; the table does not change
  // while serving, so both agree. The match also carries the path parameters the handler receives.
  const auto match = routes_.Find(ex->Request().method, ex->Request().path);
  if (match.outcome != RouteTable::Outcome::kFound) {
    ReplyError(ex, 404, "no such route", "not_found_error");
    return;
  }
  match.route->handler(ex, match.params);
}

void HttpApi::finished(const HttpRequest& req, int status, std::chrono::nanoseconds elapsed) {
  metrics_->HttpRequest(routes_.Label(req.method, req.path), status, elapsed);
  if (status >= 500) spdlog::warn("HTTP {} {} -> {}", req.method, req.path, status);
}

// An empty result means the 400 has already been sent, so the caller must return without replying
// again.
std::optional<json> HttpApi::parseBody(const Exchange& ex, bool emptyIsObject) {
  const std::string& body = ex->Request().body;
  // With the flag set, a body of nothing but whitespace such as "\r\n" counts as {}. Otherwise it
  // goes to the parser like any other text.
  if (emptyIsObject && body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  auto parsed = ParseRequestJSON(body, opts_.limits.maxJSONDepth);
  if (!parsed.ok()) {
    if (base::Is(parsed.error(), ErrBodyTooDeep) && server_) {
      server_->CountLimit("json_depth");
    }
    ReplyError(ex, 400, parsed.error().Message(), "invalid_request_error");
    return std::nullopt;
  }
  // Valid JSON of another kind, such as [1], is refused here so that handlers can look up fields
  // directly.
  if (!parsed->is_object()) {
    ReplyError(ex, 400, "the body must be a JSON object", "invalid_request_error");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// On false the 503 has been sent and fn will not run, so the caller only has to return.
bool HttpApi::blocking(const Exchange& ex, std::function<void()> fn) {
  if (pool_->Submit(std::move(fn))) return true;
  if (server_) server_->CountLimit("blocking_queue");
  ReplyError(ex, 503, "the edge is busy; try again", "service_unavailable", {{"Retry-After", "1"}});
  return false;
}

std::function<void(std::function<void()>)> HttpApi::submitExecutor() {
  // The returned function holds plain pointers to the pool and the server, so it must not be
  // called after this HttpApi is destroyed. Unlike blocking, it sends no reply when the pool
  // refuses a task.
  BlockingPool* pool = pool_.get();
  HttpServer* server = server_.get();
  return [pool, server](std::function<void()> task) {
    if (!pool->Submit(std::move(task)) && server != nullptr) server->CountLimit("blocking_queue");
  };
}

void HttpApi::replySubmitError(const Exchange& ex, const base::Error& err, bool countOutcome) {
  const MappedError m = MapSubmitError(err);
  if (countOutcome) metrics_->QueueOutcome(dispatch::queueOutcomeOf(err));
  HeaderList h;
  // Only these two statuses tell the client to try again, after one second; a 400, for example,
  // goes out without the header.
  if (m.status == 429 || m.status == 503) h.emplace_back("Retry-After", "1");
  ReplyError(ex, m.status, err.Message(), m.type, std::move(h));
}

void HttpApi::cancelOnNode(const dispatch::RunDispatch& d) {
  // The task owns copies of the request and of the service pointer, because it may run after d, or
  // even this object, is gone.
  dispatch::CancelRunRequest c{d.NodeID, d.RunID, d.Adapter, d.Target, d.SessionID};
  auto svc = service_;
  auto task = [svc, c] {
    auto entry = svc->ResolveNode(c.NodeRef);
    // The node is looked up when the task runs. If it can no longer be resolved, the cancel is
    // dropped silently.
    if (!entry.ok()) return;
    (void)dispatch::sendToNode(*entry, dispatch::BuildCancelRunRequest(c));
  };
  // Submit gets a copy, which leaves task intact for the fallback below.
  if (pool_->Submit(task)) return;
  // The pool is full or stopping: a thread of its own sends it, never the
  // calling (I/O) thread, whose send could wait on a busy link.
  try {
    base::ThreadCache::Default().Run(task);
  } catch (const std::exception& e) {
    spdlog::warn("cancel of run {} on node {} not sent: {}", c.RunID, c.NodeRef, e.what());
  }
}

void HttpApi::rememberRun(const std::string& runID, const std::string& nodeID, const std::string& owner) {
  constexpr size_t kRememberedRuns = 4096;
  base::MutexLock lk(mu_);
  // insert_or_assign reports true only for a new ID. A repeated ID updates its record but keeps
  // its place in runOrder_, so the queue and the map hold the same IDs, each once. An empty owner
  // is stored as it is, not as a digest, because ownsRun tests for it.
  if (runs_.insert_or_assign(runID, runRecord{nodeID, owner.empty() ? "" : keyDigest(owner)}).second) {
    runOrder_.push_back(runID);
  }
  // With 4096 runs held, one more makes 4097 and the oldest leaves both containers; findRun then
  // returns nothing for it.
  while (runOrder_.size() > kRememberedRuns) {
    runs_.erase(runOrder_.front());
    runOrder_.pop_front();
  }
}

bool HttpApi::ownsRun(const runRecord& run, const std::string& key) {
  // A run submitted while no keys were configured stays open to any caller, even after a reload
  // adds keys. In the opposite case, a run with an owner does not match the empty key of a caller
  // once keys are removed.
  if (run.owner.empty()) return true;
  return ConstantTimeEquals(run.owner, keyDigest(key));
}

std::optional<HttpApi::runRecord> HttpApi::findRun(const std::string& runID) const {
  base::MutexLock lk(mu_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return std::nullopt;
  // Returned as a copy, since rememberRun may replace or erase the entry as soon as mu_ is
  // released.
  return it->second;
}

}  // namespace orvex::edge
