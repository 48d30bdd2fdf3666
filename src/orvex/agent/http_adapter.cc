#include "orvex/agent/http_adapter.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <nlohmann/json.hpp>

#include "orvex/agent/chat_stream.h"
#include "orvex/agent/mock_adapter.h"
#include "orvex/agent/plain_run.h"
#include "orvex/agent/plain_tunnel.h"
#include "orvex/agent/tunnel_feed.h"
#include "orvex/agent/usage_scan.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

using json = nlohmann::json;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One HTTP exchange with streaming callbacks.
struct Exchange {
  const WorkContext* ctx = nullptr;
  long status = 0;
  std::map<std::string, std::string> headers;
  std::function<bool(const char*, size_t)> onBody;  // false aborts the transfer
  std::string abortReason;
  bool timedOut = false;  // the transfer's time-out ended it

  static size_t headerCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    std::string_view h(p, size * n);
    if (h.starts_with("HTTP/")) {
      x->headers.clear();  // a new response (after 100 Continue or a redirect)
      return size * n;
    }
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(h.substr(0, colon));
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      if (!HopByHopField(name)) x->headers[name] = std::string(v);
    }
    return size * n;
  }
  static int progressCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(ud);
    if (x->ctx->cancel.Raised()) {
      x->abortReason = "cancelled";
      return 1;
    }
    return 0;
  }
};

// Runs one request; returns "" or the failure text.
std::string perform(const std::string& url, const std::string& method, const std::map<std::string, std::string>& headers,
                    const std::string& body, std::chrono::milliseconds timeout, std::chrono::milliseconds nominal,
                    Exchange& x, CURL* h) {
  if (h == nullptr) return "cannot create an HTTP client";
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) {
    if (HopByHopField(k) || !CleanFieldText(k) || !CleanFieldText(v) || k.empty()) continue;
    hl = curl_slist_append(hl, (k + ": " + v).c_str());
  }
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::headerCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* xx = static_cast<Exchange*>(ud);
    return xx->onBody(p, size * n) ? size * n : 0;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::progressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);  // larger reads, fewer frames; never a wait
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
  curl_slist_free_all(hl);
  if (rc == CURLE_OK) return "";
  if (!x.abortReason.empty()) return x.abortReason;
  x.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (x.timedOut) return fmt::format("model server request timed out after {}", base::FormatDuration(nominal));
  return fmt::format("model server request failed: {}", curl_easy_strerror(rc));
}

// One exchange's handle. Each exchange connects anew: a kept connection made
// large streamed bodies several times slower here, and a model server that
// delays its writes (Nagle) would stall every reuse by a delayed ACK.
struct CurlHandle {
  CurlHandle() : h(curl_easy_init()) {}
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* const h;
};

std::chrono::milliseconds remaining(const WorkContext& ctx) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

}  // namespace

base::Result<std::string> JoinUrl(const std::string& base, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) {
    return base::Error(fmt::format("bad tunnel path {}: it must start with a single \"/\"", base::Quote(path)));
  }
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return base::Error(fmt::format("bad tunnel path {}", base::Quote(path)));
  }
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string p = path;
  if (b.ends_with("/v1") && (p == "/v1" || p.starts_with("/v1/") || p.starts_with("/v1?"))) p.erase(0, 3);
  return b + p;
}

HttpAdapter::HttpAdapter(AdapterSpec spec, const HttpClients& clients)
    : Adapter(std::move(spec)), curl_(clients.curl), plain_(clients.plain) {
  globalInit();
}

bool ProxyFromEnvironment() {
  static const bool set = [] {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != 0) return true;
    }
    return false;
  }();
  return set;
}

std::map<std::string, std::string> HttpAdapter::extraHeaders() const {
  std::map<std::string, std::string> h;
  if (spec_.config.has_openai_compat()) {
    for (const auto& [k, v] : spec_.config.openai_compat().headers()) h[k] = v;
  }
  return h;
}

namespace {

// One tunnel's exchange on the loop. Its callbacks run on the loop's thread;
// the relay's room callback and the cancel hook only post to the loop. It
// holds the loop weakly and the adapter not at all (the loop's owner keeps
// the loop until every tunnel is done).
class HttpTunnel final : public CurlLoop::Transfer, public std::enable_shared_from_this<HttpTunnel> {
 public:
  HttpTunnel(std::shared_ptr<TunnelRelay> relay, std::shared_ptr<Adapter::Counters> counters,
             std::weak_ptr<CurlLoop> loop, std::shared_ptr<const base::Signal> cancel,
             std::chrono::milliseconds nominal)
      : relay_(std::move(relay)),
        counters_(std::move(counters)),
        loop_(std::move(loop)),
        cancel_(std::move(cancel)),
        nominal_(nominal),
        easy_(takeEasy(loop_)),
        feed_(relay_, counters_) {}
  ~HttpTunnel() override {
    if (auto loop = loop_.lock()) {
      loop->GiveBackEasy(easy_, reusable_);
    } else if (easy_) {
      curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(headerList_);
  }

  // Sets the request up and adds it to the loop; false when no handle could be made.
  bool Begin(const std::string& url, const std::string& method, const std::map<std::string, std::string>& headers,
             std::string body, std::chrono::milliseconds timeout) {
    auto loop = loop_.lock();
    if (easy_ == nullptr || !loop) return false;
    body_ = std::move(body);
    for (const auto& [k, v] : headers) {
      if (HopByHopField(k) || !CleanFieldText(k) || !CleanFieldText(v) || k.empty()) continue;
      headerList_ = curl_slist_append(headerList_, (k + ": " + v).c_str());
    }
    headerList_ = curl_slist_append(headerList_, "Expect:");
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!body_.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpTunnel::headerCb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpTunnel::writeCb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);  // larger reads, fewer frames; never a wait
    std::weak_ptr<HttpTunnel> weak = weak_from_this();
    relay_->SetOnRoom([weak] {
      if (auto t = weak.lock()) t->post(&CurlLoop::Resume);
    });
    if (cancel_->Raised()) {
      relay_->QueueError("tunnel cancelled");
      return true;
    }
    // Added before the cancel hook is set, so that a cancel always reaches
    // the loop after the transfer (the loop applies them in order).
    loop->Add(shared_from_this());
    std::lock_guard lk(hookMu_);
    if (!finished_) {
      stopHook_.emplace(cancel_->Token(), [weak] {
        if (auto t = weak.lock()) t->post(&CurlLoop::Cancel);
      });
    }
    return true;
  }

  CURL* Easy() override { return easy_; }

  void Finished(CURLcode rc) override {
    {
      std::lock_guard lk(hookMu_);
      finished_ = true;
      stopHook_.reset();  // waits for a cancel hook running now
    }
    reusable_ = rc == CURLE_OK && abortReason_.empty();
    if (rc != CURLE_OK) {
      std::string failure;
      if (!abortReason_.empty()) {
        failure = abortReason_;
      } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        failure = "tunnel cancelled";
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        failure = fmt::format("model server request timed out after {}", base::FormatDuration(nominal_));
      } else {
        failure = fmt::format("model server request failed: {}", curl_easy_strerror(rc));
      }
      relay_->QueueError(failure);
      return;
    }
    if (!relay_->Started()) startResponse();
    feed_.End();
  }

 private:
  static CURL* takeEasy(const std::weak_ptr<CurlLoop>& loop) {
    auto l = loop.lock();
    return l ? l->TakeEasy() : nullptr;
  }

  void post(void (CurlLoop::*op)(std::shared_ptr<CurlLoop::Transfer>)) {
    if (auto loop = loop_.lock()) ((*loop).*op)(shared_from_this());
  }

  void startResponse() {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &x_.status);
    feed_.Start(x_.status, x_.headers);
  }

  static size_t writeCb(char* p, size_t size, size_t n, void* ud) {
    return static_cast<HttpTunnel*>(ud)->onBody(p, size * n);
  }

  // The response starts as soon as its head is complete (the blank line
  // after a final status), not with its first body bytes: a streamed answer
  // whose first event comes later has its head relayed at once, and the
  // first event then leaves alone.
  static size_t headerCb(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<HttpTunnel*>(ud);
    const size_t len = Exchange::headerCb(p, size, n, &t->x_);
    const std::string_view line(p, size * n);
    if ((line == "\r\n" || line == "\n") && !t->relay_->Started()) {
      long status = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) t->startResponse();  // a 1xx head is followed by another
    }
    return len;
  }

  size_t onBody(const char* p, size_t n) {
    if (!relay_->WriteError().ok()) {
      abortReason_ = "link closed";
      return 0;
    }
    // Too much waits for the link: the bytes stay with libcurl until the
    // relay has room (its room callback resumes the transfer).
    if (relay_->Gathered() >= TunnelRelay::kMaxGathered) return CURL_WRITEFUNC_PAUSE;
    if (!relay_->Started()) startResponse();
    (void)feed_.Body(std::string_view(p, n));
    return n;
  }

  const std::shared_ptr<TunnelRelay> relay_;
  const std::shared_ptr<Adapter::Counters> counters_;
  const std::weak_ptr<CurlLoop> loop_;
  const std::shared_ptr<const base::Signal> cancel_;
  const std::chrono::milliseconds nominal_;
  CURL* const easy_;  // from the loop's spare handles, given back to them
  curl_slist* headerList_ = nullptr;
  std::string body_;
  // Loop thread only, after Begin.
  Exchange x_;
  std::string abortReason_;
  bool reusable_ = false;  // the exchange ended cleanly: its handle may serve the next
  TunnelFeed feed_;
  std::mutex hookMu_;
  bool finished_ = false;  // guarded by hookMu_
  std::optional<std::stop_callback<std::function<void()>>> stopHook_;  // guarded by hookMu_
};

}  // namespace

bool HttpAdapter::StartTunnel(const orvex::ProviderTunnelRequest& req, const std::shared_ptr<TunnelRelay>& relay,
                              std::shared_ptr<const base::Signal> cancel,
                              std::chrono::steady_clock::time_point deadline, std::function<void()> done) {
  relay->SetCallbacks(nullptr, std::move(done));
  auto url = JoinUrl(spec_.baseUrl, req.path());
  if (!url.ok()) {
    relay->QueueError(url.error().Message());
    return true;
  }
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : req.headers()) headers[k] = v;
  for (const auto& [k, v] : extraHeaders()) headers[k] = v;  // the instance's own headers win
  auto timeout = std::chrono::milliseconds(static_cast<int64_t>(req.timeout_sec() > 0 ? req.timeout_sec() : 30) * 1000);
  if (spec_.requestTimeout.count() > 0) timeout = std::min(timeout, spec_.requestTimeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  const std::string method = req.method().empty() ? "GET" : req.method();
  if (auto target = plainTarget(*url)) {
    UpstreamExchange::Request r{.method = method,
                                .target = std::move(*target),
                                .headers = {headers.begin(), headers.end()},
                                .body = req.body(),
                                .timeout = std::min(timeout, left)};
    if (!StartPlainTunnel(plain_, std::move(r), relay, counters_, std::move(cancel), timeout)) {
      relay->QueueError("cannot create an HTTP client");
    }
    return true;
  }
  if (!curl_) {
    relay->QueueError("cannot create an HTTP client");
    return true;
  }
  auto t = std::make_shared<HttpTunnel>(relay, counters_, curl_, std::move(cancel), timeout);
  if (!t->Begin(*url, method, headers, req.body(), std::min(timeout, left))) {
    relay->QueueError("cannot create an HTTP client");
  }
  return true;
}

std::optional<UpstreamTarget> HttpAdapter::plainTarget(const std::string& url) const {
  if (!plain_ || ProxyFromEnvironment()) return std::nullopt;
  return ParsePlainHttpUrl(url);
}

void HttpAdapter::Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) {
  // The work's thread waits while the loop relays; the cancel signal lives
  // in the work, which outlives this call, and the tunnel lets go of it
  // before its terminal frame is queued.
  auto ended = std::make_shared<base::Signal>();
  std::shared_ptr<const base::Signal> cancel(std::shared_ptr<void>(), &ctx.cancel);
  StartTunnel(req, rep.Relay(), cancel, ctx.deadline, [ended] { ended->Raise(); });
  ended->Wait();
}

base::Result<HttpAdapter::ChatRequest> HttpAdapter::chatRequest(const orvex::RunRequest& req) const {
  const bool ollama = spec_.type == "ollama";
  const std::string model = !req.target().empty() ? req.target() : spec_.target;
  json body = {{"model", model},
               {"messages", json::array({{{"role", "user"}, {"content", PromptOf(req)}}})},
               {"stream", true}};
  if (!ollama) body["stream_options"] = {{"include_usage", true}};
  if (ollama && spec_.config.ollama().context_size() > 0) {
    body["options"] = {{"num_ctx", spec_.config.ollama().context_size()}};
  }
  auto url = JoinUrl(spec_.baseUrl, ollama ? "/api/chat" : "/v1/chat/completions");
  if (!url.ok()) return url.error();
  ChatRequest out{.ollama = ollama, .url = std::move(*url), .headers = extraHeaders(), .body = body.dump()};
  out.headers["Content-Type"] = "application/json";
  return out;
}

bool HttpAdapter::RunsOnLoop() const {
  auto url = JoinUrl(spec_.baseUrl, spec_.type == "ollama" ? "/api/chat" : "/v1/chat/completions");
  return url.ok() && plainTarget(*url).has_value();
}

void HttpAdapter::StartRun(const orvex::RunRequest& req, const std::shared_ptr<RunReporter>& rep,
                           std::shared_ptr<const base::Signal> cancel, std::chrono::steady_clock::time_point deadline,
                           const std::string& timeoutText) {
  auto chat = chatRequest(req);
  auto target = chat.ok() ? plainTarget(chat->url) : std::nullopt;
  if (!target) {
    counters_->failed += 1;
    rep->Fail(chat.ok() ? "cannot create an HTTP client" : chat.error().Message());
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  const bool byDeadline = spec_.requestTimeout.count() <= 0 || spec_.requestTimeout >= left;
  if (!byDeadline) left = spec_.requestTimeout;
  UpstreamExchange::Request r{.method = "POST",
                              .target = std::move(*target),
                              .headers = {chat->headers.begin(), chat->headers.end()},
                              .body = std::move(chat->body),
                              .timeout = left};
  PlainRunLimits limits{.deadline = deadline, .timeoutText = timeoutText, .nominal = left, .byDeadline = byDeadline};
  if (!StartPlainRun(plain_, std::move(r), chat->ollama, rep, counters_, std::move(cancel), std::move(limits))) {
    counters_->failed += 1;
    rep->Fail("cannot create an HTTP client");
  }
}

void HttpAdapter::Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) {
  auto chat = chatRequest(req);
  if (!chat.ok()) {
    rep.Fail(chat.error().Message());
    return;
  }
  ChatStream stream(chat->ollama, rep);
  Exchange x;
  x.ctx = &ctx;
  CurlHandle ch;
  x.onBody = [&](const char* p, size_t n) {
    if (!stream.HasHead()) {
      long status = 0;
      curl_easy_getinfo(ch.h, CURLINFO_RESPONSE_CODE, &status);
      stream.Head(status);
    }
    stream.Body(std::string_view(p, n));
    return true;
  };
  auto timeout = remaining(ctx);
  // A time-out taken from the run's deadline ends the run with the run's
  // text, even when it fires a moment before the deadline.
  const bool byDeadline = spec_.requestTimeout.count() <= 0 || spec_.requestTimeout >= timeout;
  if (!byDeadline) timeout = spec_.requestTimeout;
  std::string failure = perform(chat->url, "POST", chat->headers, chat->body, timeout, timeout, x, ch.h);
  if (failure == "cancelled") {
    CountRun(false);
    rep.Cancelled("run cancelled");
    return;
  }
  if (!failure.empty()) {
    CountRun(false);
    rep.Fail(ctx.Expired() || (x.timedOut && byDeadline) ? ctx.timeoutText : failure);
    return;
  }
  if (!stream.HasHead()) stream.Head(x.status);  // an answer without a body
  stream.End(*counters_);
}

}  // namespace orvex::agent
