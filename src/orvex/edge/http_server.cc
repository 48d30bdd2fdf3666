#include "orvex/edge/http_server.h"

#include <array>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvex/base/format.h"
#include "orvex/link/asio_read_loop.h"

namespace orvex::edge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The limits counted in orvex_http_limit_hits_total, by index.
enum class Limit : size_t {
  kHeaderBytes,
  kHeaderCount,
  kHeaderTimeout,
  kBodyBytes,
  kBodyTimeout,
  kConnections,
  kConnectionsPerSource,
  kSendTimeout,
  kMalformed,
  kCount,
};
constexpr std::array<const char*, static_cast<size_t>(Limit::kCount)> kLimitNames = {
    "header_bytes",  "header_count", "header_timeout", "body_bytes", "body_timeout",
    "connections",   "connections_per_source", "send_timeout", "malformed_request"};

// A connection over the caps is answered 503 only while so many are being
// refused at once; beyond that it is closed straight away.
constexpr int64_t kMaxRefusing = 1024;
// How long, and for how many bytes, a refused client's remaining request is
// read and dropped before its connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64u << 20;
// After the drain period, how long open requests get to end cleanly once
// their contexts are cancelled.
constexpr auto kStopGrace = std::chrono::seconds(2);

const char* reasonPhrase(int status) {
  const auto sv = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return sv.empty() ? "Unknown" : sv.data();
}

}  // namespace

// ---- Request and error helpers ----

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

std::optional<std::string> HttpRequest::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = part.find('=');
    if (percentDecode(part.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
  }
  return std::nullopt;
}

std::string ErrorJSON(std::string_view message, std::string_view type) {
  nlohmann::json j{{"error", {{"message", std::string(message)}, {"type", std::string(type)}}}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Deadlines ----

class HttpSessionBase;

// The deadlines of one I/O context's connections (the handshake, a request's
// head and body, keep-alive idle time, a refusal's linger), kept by one
// timer: a connection that arms or clears its deadline only writes a time
// point, and the timer is moved only when a deadline comes before the time
// it is set for. A busy connection's deadlines only move later, so requests
// cost no timer operation; when the timer fires, the connections whose time
// has come are told and it is set for the earliest deadline left.
//
// Thread safety: none; everything runs on its context's one thread.
class DeadlineSweep {
 public:
  explicit DeadlineSweep(asio::io_context& ioc) : timer_(ioc) {}

  void add(const std::shared_ptr<HttpSessionBase>& s);
  void remove(HttpSessionBase* s) { sessions_.erase(s); }
  // The timer fires at `deadline` or before.
  void want(Clock::time_point deadline);

 private:
  // Sweeps that follow one another are at least this far apart, so that
  // many deadlines close together are told in one pass.
  static constexpr auto kGrain = std::chrono::milliseconds(10);
  void fire();

  asio::steady_timer timer_;
  Clock::time_point setFor_ = Clock::time_point::max();  // max: not set
  std::unordered_map<HttpSessionBase*, std::weak_ptr<HttpSessionBase>> sessions_;
};

// ---- The shared server state ----

// Everything a session needs of its server. Sessions own it jointly with the
// server, so that a session (or an exchange a handler still holds) never
// outlives the I/O context its socket belongs to.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // One I/O context per I/O thread (the first also accepts): a connection
  // lives on one thread, so its handlers never hand off to another I/O
  // thread and a post from its own thread wakes nobody.
  Impl(HttpServer::Options o, HttpServerHooks h, int ioThreads)
      : opts(std::move(o)),
        hooks(std::move(h)),
        iocs(makeContexts(ioThreads)),
        connectionsOn(new std::atomic<int64_t>[iocs.size()]),
        acceptor(*iocs[0]) {
    for (size_t i = 0; i < iocs.size(); i++) connectionsOn[i].store(0);
    for (auto& ioc : iocs) sweeps.push_back(std::make_unique<DeadlineSweep>(*ioc));
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < n; i++) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  // The context of a new connection: the one with the fewest connections,
  // the first of them on a tie. Node links are read on the contexts in
  // turn from the first (see link::AsioReadLoop), so while few clients are
  // connected their connections share a thread with the node links and a
  // response's frames are read where the response is written.
  size_t leastLoadedContext() const {
    size_t best = 0;
    for (size_t i = 1; i < iocs.size(); i++) {
      if (connectionsOn[i].load(std::memory_order_relaxed) < connectionsOn[best].load(std::memory_order_relaxed)) {
        best = i;
      }
    }
    return best;
  }

  HttpServer::Options opts;
  HttpServerHooks hooks;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // One per context, same index; destroyed before the contexts.
  std::vector<std::unique_ptr<DeadlineSweep>> sweeps;
  // Connections open on each context, same index.
  std::unique_ptr<std::atomic<int64_t>[]> connectionsOn;
  tcp::acceptor acceptor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  bool tlsOnly = false;  // constant after start

  // Posts from other threads go in only while this is set; Stop clears it
  // and waits for the posts under way before it empties the context.
  std::atomic<bool> accepting{true};
  std::atomic<int64_t> postsUnderWay{0};
  std::atomic<bool> stopping{false};

  std::atomic<int64_t> open{0};
  std::atomic<int64_t> refusing{0};
  std::atomic<uint64_t> accepted{0};
  std::array<std::atomic<uint64_t>, kLimitNames.size()> hits{};
  std::array<std::atomic<int64_t>, kLimitNames.size()> lastLog{};  // steady ns

  base::Mutex mu;
  std::shared_ptr<ssl::context> tls GUARDED_BY(mu);
  std::unordered_map<HttpSessionBase*, std::weak_ptr<HttpSessionBase>> sessions GUARDED_BY(mu);
  std::unordered_map<std::string, int64_t> perSource GUARDED_BY(mu);
  std::condition_variable sessionsChanged;
  std::map<std::string, uint64_t> extraHits GUARDED_BY(mu);  // limits counted by the layer above

  void hit(Limit l) {
    const size_t i = static_cast<size_t>(l);
    const uint64_t n = ++hits[i];
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t last = lastLog[i].load();
    if ((last == 0 || now - last > std::chrono::nanoseconds(std::chrono::minutes(1)).count()) &&
        lastLog[i].compare_exchange_strong(last, now)) {
      spdlog::warn("HTTP limit {} hit ({} times since start)", kLimitNames[i], n);
    }
  }

  // Posts fn to ex; with atOnce, runs it at once instead when this thread
  // runs ex's context and its strand is free. False, and fn dropped, once
  // the server runs no more work.
  bool post(const asio::any_io_executor& ex, std::function<void()> fn, bool atOnce = false) {
    ++postsUnderWay;
    if (!accepting.load()) {
      --postsUnderWay;
      return false;
    }
    if (atOnce) {
      asio::dispatch(ex, std::move(fn));
    } else {
      asio::post(ex, std::move(fn));
    }
    --postsUnderWay;
    return true;
  }

  void registerSession(const std::shared_ptr<HttpSessionBase>& s) {
    base::MutexLock lk(mu);
    sessions[s.get()] = s;
  }
  void unregisterSession(HttpSessionBase* s, const std::string& source) {
    {
      base::MutexLock lk(mu);
      sessions.erase(s);
      if (auto it = perSource.find(source); it != perSource.end() && --it->second <= 0) perSource.erase(it);
    }
    --open;
    sessionsChanged.notify_all();
  }
  std::vector<std::shared_ptr<HttpSessionBase>> liveSessions() {
    std::vector<std::shared_ptr<HttpSessionBase>> out;
    base::MutexLock lk(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
};

// ---- Sessions ----

namespace {
// The connection whose strand work this thread is running (inside a function
// given to post, or a request's handler), or nullptr.
thread_local HttpSessionBase* tRunningSession = nullptr;
}  // namespace

// The strand-side half of a connection, seen by its exchanges and by the
// server's stop. Every method but post and runningHere runs on the
// connection's strand.
class HttpSessionBase : public std::enable_shared_from_this<HttpSessionBase> {
 public:
  virtual ~HttpSessionBase() = default;
  // True on a thread running this connection's strand work: an exchange's
  // calls then act at once instead of being posted (they would run after
  // the work under way, in the same order).
  bool runningHere() const { return tRunningSession == this; }
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool dispatch(std::function<void()> fn) = 0;
  virtual void reply(HttpExchange* ex, int status, std::string contentType, std::string body, HeaderList h) = 0;
  virtual void startStream(HttpExchange* ex, int status, std::string contentType, HeaderList h) = 0;
  virtual void write(HttpExchange* ex, std::string data) = 0;
  virtual void end(HttpExchange* ex) = 0;
  virtual void abort(HttpExchange* ex) = 0;
  virtual size_t unsent() const = 0;
  virtual void onWritable(HttpExchange* ex, std::function<void()> fn) = 0;
  virtual size_t streamBuffer() const = 0;
  virtual void drain() = 0;
  virtual void endRequests() = 0;
  virtual void forceClose() = 0;
  // The connection's deadline has passed (called by its context's sweep).
  virtual void onDeadline() = 0;

  // On the connection's context only: when the armed phase's time is up;
  // max when nothing is armed.
  Clock::time_point deadline = Clock::time_point::max();
};

void DeadlineSweep::add(const std::shared_ptr<HttpSessionBase>& s) { sessions_.emplace(s.get(), s); }

void DeadlineSweep::want(Clock::time_point deadline) {
  if (deadline >= setFor_) return;
  setFor_ = deadline;
  timer_.expires_at(deadline);  // a wait already set ends with operation_aborted
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) fire();
  });
}

void DeadlineSweep::fire() {
  setFor_ = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  std::vector<std::shared_ptr<HttpSessionBase>> due;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto s = it->second.lock();
    if (!s) {
      it = sessions_.erase(it);
      continue;
    }
    if (s->deadline <= now) {
      due.push_back(std::move(s));
    } else {
      next = std::min(next, s->deadline);
    }
    ++it;
  }
  // Told after the pass: a connection told may close and leave the map.
  for (auto& s : due) s->onDeadline();
  if (next != Clock::time_point::max()) want(std::max(next, now + kGrain));
}

namespace {

enum class Phase { kHandshake, kIdle, kHead, kBody, kHandling, kClosed };

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

}  // namespace

template <class Stream>
class HttpSession final : public HttpSessionBase {
 public:
  HttpSession(std::shared_ptr<HttpServer::Impl> srv, size_t ioc, Stream stream, std::string remote,
              std::shared_ptr<ssl::context> tls, std::optional<Limit> refusal)
      : srv_(std::move(srv)),
        ioc_(ioc),
        sweep_(srv_->sweeps[ioc].get()),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        writeTimer_(stream_.get_executor()),
        remote_(std::move(remote)),
        refusal_(refusal) {}

  ~HttpSession() override = default;

  void start() {
    if (!refusal_) srv_->registerSession(shared_from_this());
    asio::dispatch(stream_.get_executor(), [self = self()] { self->begin(); });
  }

  bool post(std::function<void()> fn) override {
    return srv_->post(stream_.get_executor(), [self = self(), fn = std::move(fn)] { self->scoped(fn); });
  }
  bool dispatch(std::function<void()> fn) override {
    return srv_->post(stream_.get_executor(), [self = self(), fn = std::move(fn)] { self->scoped(fn); },
                      /*atOnce=*/true);
  }

  void reply(HttpExchange* ex, int status, std::string contentType, std::string body, HeaderList h) override {
    if (!current(ex) || responded_) return;
    responded_ = true;
    ended_ = true;
    status_ = status;
    pending_ += head(status, contentType, h, body.size(), /*chunked=*/false);
    if (!headOnly_) pending_ += body;
    flushSoon();
  }

  void startStream(HttpExchange* ex, int status, std::string contentType, HeaderList h) override {
    if (!current(ex) || responded_) return;
    responded_ = true;
    streaming_ = true;
    status_ = status;
    chunked_ = version_ >= 11;
    if (!chunked_) keepAlive_ = false;
    pending_ += head(status, contentType, h, 0, chunked_);
    flushSoon();
  }

  void write(HttpExchange* ex, std::string data) override {
    if (!current(ex) || !streaming_ || ended_ || data.empty() || headOnly_) return;
    if (chunked_) {
      pending_ += fmt::format("{:x}\r\n", data.size());
      pending_ += data;
      pending_ += "\r\n";
    } else {
      pending_ += data;
    }
    flushSoon();
  }

  void end(HttpExchange* ex) override {
    if (!current(ex) || !streaming_ || ended_) return;
    ended_ = true;
    if (chunked_ && !headOnly_) pending_ += "0\r\n\r\n";
    flushSoon();
  }

  void abort(HttpExchange* ex) override {
    if (!current(ex)) return;
    clientGone(/*countAsStatus=*/0);
  }

  size_t unsent() const override { return pending_.size() + inflight_.size(); }

  void onWritable(HttpExchange* ex, std::function<void()> fn) override {
    if (!current(ex)) return;
    if (unsent() <= streamBuffer() / 2) {
      fn();
      return;
    }
    writable_ = std::move(fn);
  }

  size_t streamBuffer() const override { return srv_->opts.limits.streamBufferBytes; }

  void drain() override {
    draining_ = true;
    keepAlive_ = false;
    if (phase_ == Phase::kIdle || phase_ == Phase::kHandshake || phase_ == Phase::kHead) close();
  }

  void endRequests() override {
    if (cur_) cur_->Cancel();
  }

  void forceClose() override { close(); }

  void onDeadline() override {
    const Phase phase = armedPhase_;
    if (closed_ || phase == Phase::kClosed) return;
    deadline = Clock::time_point::max();
    timedOut_ = true;
    if (phase == Phase::kIdle || phase == Phase::kHandshake) {
      close();
      return;
    }
    beast::error_code ignored;
    lowest(stream_).cancel(ignored);  // the pending read ends with operation_aborted
  }

 private:
  std::shared_ptr<HttpSession> self() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }
  const HttpLimits& limits() const { return srv_->opts.limits; }
  bool current(HttpExchange* ex) const { return cur_ && cur_.get() == ex && !closed_; }

  void begin() {
    sweep_->add(shared_from_this());
    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
      phase_ = Phase::kHandshake;
      arm(limits().headerTimeout, Phase::kHandshake);
      stream_.async_handshake(ssl::stream_base::server, [self = self()](beast::error_code ec) {
        self->disarm();
        if (ec) {
          self->close();
          return;
        }
        self->afterHandshake();
      });
    } else {
      afterHandshake();
    }
  }

  void afterHandshake() {
    if (refusal_) {
      const bool perSource = *refusal_ == Limit::kConnectionsPerSource;
      refuse(503, perSource ? "too many connections from this address" : "too many connections", "server_busy",
             std::nullopt, {{"Retry-After", "1"}});
      return;
    }
    beginHead();  // the first request's head is due within the header time from the start
  }

  // ---- Deadlines ----

  // The phase's time is up `after` from now (onDeadline, from the sweep).
  void arm(std::chrono::milliseconds after, Phase phase) {
    timedOut_ = false;
    armedPhase_ = phase;
    deadline = Clock::now() + after;
    sweep_->want(deadline);
  }
  void disarm() {
    armedPhase_ = Phase::kClosed;
    deadline = Clock::time_point::max();
  }

  // ---- Reading ----

  void readNext() {
    if (closed_) return;
    if (draining_) {
      close();
      return;
    }
    if (buf_.size() > 0) {
      // Sent ahead (pipelined): this request begins on a later turn of the
      // I/O context, so that the other connections on this thread are
      // served between the requests of a long run.
      beginHead(/*parseNow=*/false);
      return;
    }
    phase_ = Phase::kIdle;
    arm(limits().keepAliveIdle, Phase::kIdle);
    if (!reading_) readSome();
  }

  // One read of whatever comes: the first byte of the next request (idle),
  // or, while a request is handled, its client's departure or pipelined
  // bytes, kept for later.
  void readSome() {
    reading_ = true;
    stream_.async_read_some(buf_.prepare(4096), [self = self()](beast::error_code ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        if (self->phase_ == Phase::kHandling) {
          self->clientGone(0);
        } else {
          self->close();
        }
        return;
      }
      self->buf_.commit(n);
      // Idle: a request begins. Handling: the client sends its next request
      // ahead (pipelining); it is kept for after this response, and the
      // watch ends (only one read may be under way).
      if (self->phase_ == Phase::kIdle) self->beginHead();
    });
  }

  void beginHead(bool parseNow = true) {
    phase_ = Phase::kHead;
    arm(limits().headerTimeout, Phase::kHead);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(limits().maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(limits().maxBodyBytes);
    // A head that is already in the buffer (it came with the read that
    // woke the connection) is parsed here, without a trip through the I/O
    // context.
    if (beast::error_code ec; parseNow && parseBuffered(/*headOnly=*/true, ec)) {
      onHead(ec);
      return;
    }
    reading_ = true;
    bhttp::async_read_header(stream_, buf_, *parser_, [self = self()](beast::error_code ec, size_t) {
      self->reading_ = false;
      self->onHead(ec);
    });
  }

  void onHead(beast::error_code ec) {
    if (closed_) return;
    const bool timedOut = timedOut_;
    disarm();
    if (ec) {
      if (timedOut) {
        refuse(408, "the request head did not arrive in time", "request_timeout", Limit::kHeaderTimeout);
      } else if (ec == bhttp::error::header_limit) {
        refuse(431, fmt::format("the request head is larger than {} bytes", limits().maxHeaderBytes),
               "invalid_request_error", Limit::kHeaderBytes);
      } else if (ec == bhttp::error::body_limit) {
        // The announced length is over the limit: refused before any of the
        // body is read.
        refuse(413, fmt::format("the body is larger than {} bytes", limits().maxBodyBytes), "invalid_request_error",
               Limit::kBodyBytes);
      } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
                 ec == ssl::error::stream_truncated) {
        close();
      } else {
        refuse(400, fmt::format("malformed request: {}", ec.message()), "invalid_request_error", Limit::kMalformed);
      }
      return;
    }
    const auto& msg = parser_->get();
    req_ = HttpRequest{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    const size_t q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    req_.version = msg.version();
    req_.remoteAddress = remote_;
    req_.tls = std::is_same_v<Stream, ssl::stream<tcp::socket>>;
    version_ = msg.version();
    headOnly_ = msg.method() == bhttp::verb::head;
    size_t count = 0;
    for (const auto& f : msg) {
      if (++count > limits().maxHeaderCount) break;
      req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    keepAlive_ = msg.keep_alive() && !draining_;
    if (count > limits().maxHeaderCount) {
      refuse(431, fmt::format("the request has more than {} header fields", limits().maxHeaderCount),
             "invalid_request_error", Limit::kHeaderCount);
      return;
    }
    // One Host, and in HTTP/1.1 exactly one: a second could name another
    // site than the one the Host check saw.
    if (const size_t hosts = msg.count(bhttp::field::host); hosts > 1 || (hosts == 0 && version_ >= 11)) {
      refuse(400, hosts > 1 ? "malformed request: more than one Host header" : "malformed request: no Host header",
             "invalid_request_error", Limit::kMalformed);
      return;
    }
    // Bodies are read as they are sent: a compressed one is refused rather
    // than read as text.
    if (const auto coding = msg[bhttp::field::content_encoding]; !coding.empty() && !iequals(coding, "identity")) {
      refuse(415, fmt::format("request bodies with Content-Encoding {} are not supported", base::Quote(coding)),
             "invalid_request_error", std::nullopt, {}, /*keep=*/parser_->is_done());
      return;
    }
    if (const auto len = parser_->content_length(); len && *len > limits().maxBodyBytes) {
      refuse(413, fmt::format("the body is larger than {} bytes", limits().maxBodyBytes), "invalid_request_error",
             Limit::kBodyBytes);
      return;
    }
    if (srv_->hooks.checkHead) {
      if (auto r = srv_->hooks.checkHead(req_)) {
        refuse(r->status, r->message, r->type, std::nullopt, std::move(r->headers), /*keep=*/parser_->is_done());
        return;
      }
    }
    if (parser_->is_done()) {
      dispatchRequest();
      return;
    }
    phase_ = Phase::kBody;
    arm(limits().bodyTimeout, Phase::kBody);
    if (iequals(req_.Header("Expect"), "100-continue") && version_ >= 11) {
      // The client waits for this before it sends a large body.
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(continue_), [self = self()](beast::error_code ec, size_t) {
        if (ec) {
          self->close();
          return;
        }
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    // The body, or what of it came with the head, may be in the buffer
    // already.
    if (beast::error_code ec; parseBuffered(/*headOnly=*/false, ec)) {
      onBody(ec);
      return;
    }
    reading_ = true;
    bhttp::async_read(stream_, buf_, *parser_, [self = self()](beast::error_code ec, size_t) {
      self->reading_ = false;
      self->onBody(ec);
    });
  }

  void onBody(beast::error_code ec) {
    if (closed_) return;
    const bool timedOut = timedOut_;
    disarm();
    if (ec) {
      if (timedOut) {
        refuse(408, "the request body did not arrive in time", "request_timeout", Limit::kBodyTimeout);
      } else if (ec == bhttp::error::body_limit) {
        refuse(413, fmt::format("the body is larger than {} bytes", limits().maxBodyBytes), "invalid_request_error",
               Limit::kBodyBytes);
      } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        close();
      } else {
        refuse(400, fmt::format("malformed request: {}", ec.message()), "invalid_request_error", Limit::kMalformed);
      }
      return;
    }
    req_.body = std::move(parser_->get().body());
    dispatchRequest();
  }

  // Feeds the parser what the buffer holds, as a read would: true when that
  // completed the head (headOnly) or the whole request, or failed (ec set);
  // false when more has to be read. The parser keeps its place, so a read
  // that follows goes on from there.
  bool parseBuffered(bool headOnly, beast::error_code& ec) {
    ec = {};
    // As the library's own reads set it: stop after the head, or parse on
    // through the body.
    parser_->eager(!headOnly);
    auto done = [&] { return headOnly ? parser_->is_header_done() : parser_->is_done(); };
    while (!done()) {
      if (buf_.size() == 0) return false;
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (used == 0) return false;
    }
    return true;
  }

  void dispatchRequest() {
    parser_.reset();
    phase_ = Phase::kHandling;
    started_ = Clock::now();
    responded_ = streaming_ = ended_ = chunked_ = false;
    status_ = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cur_ = std::make_shared<HttpExchange>(shared_from_this(), std::move(req_), ctx, cancel);
    auto ex = cur_;
    scoped([&] {
      try {
        srv_->hooks.handle(ex);
      } catch (const std::exception& e) {
        spdlog::error("HTTP {} {}: {}", ex->Request().method, ex->Request().path, e.what());
        reply(ex.get(), 500, "application/json", ErrorJSON("internal error", "server_error"), {});
      }
    });
    // Watch the connection: a client that leaves ends the request's
    // context. A client that has already sent its next request is not
    // watched: that request is read once this one is answered. The watch
    // starts after the handler, which has by now sent the request on (to a
    // node, say) when it could: its read and registration are not in the
    // way of the first byte of the answer. Nothing is missed meanwhile:
    // the handler runs on this connection's strand, where the watch's
    // completion would run too.
    if (!closed_ && cur_ == ex && phase_ == Phase::kHandling && !reading_ && buf_.size() == 0) readSome();
  }

  // Runs fn as this connection's strand work: the exchange's calls made
  // inside act at once, and what they write leaves in one write when fn
  // returns (a relay's pass over its queue, or a handler's answer, costs
  // one trip through the I/O context, not one per call). Since the writes
  // land in pending_ as they are made, a relay that checks Unsent() sees
  // its own pass and stops taking at the stream buffer.
  template <class F>
  void scoped(F&& fn) {
    struct Scope {
      HttpSession* s;
      HttpSessionBase* outer = tRunningSession;
      explicit Scope(HttpSession* session) : s(session) {
        tRunningSession = s;
        ++s->scopeDepth_;
      }
      ~Scope() {
        --s->scopeDepth_;
        tRunningSession = outer;
      }
    };
    {
      Scope scope(this);
      fn();
    }
    if (scopeDepth_ == 0) flushScoped();
  }

  // Writes what scoped work left, over and over while writing it lets more
  // work run (a relay told there is room again): a loop, not a recursion,
  // however long the client keeps taking bytes at once.
  void flushScoped() {
    if (flushingScoped_) return;  // the loop further up the stack goes on
    flushingScoped_ = true;
    while (flushAtScopeEnd_ && !closed_) {
      flushAtScopeEnd_ = false;
      flush();
    }
    flushingScoped_ = false;
  }

  // ---- Writing ----

  std::string head(int status, std::string_view contentType, const HeaderList& h, size_t length, bool chunked) {
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, status, reasonPhrase(status));
    if (!contentType.empty()) out += fmt::format("Content-Type: {}\r\n", contentType);
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!streaming_) {
      out += fmt::format("Content-Length: {}\r\n", length);
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    for (const auto& [k, v] : h) {
      // Header values come from upstreams and handlers: no line breaks.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void flush() {
    if (writing_ || closed_) return;
    if (pending_.empty()) {
      if (ended_ && (cur_ || refusing_)) finishResponse();
      return;
    }
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (writeNow()) return;
    }
    writing_ = true;
    inflight_.swap(pending_);
    pending_.clear();
    writeTimer_.expires_after(limits().sendTimeout);
    writeTimer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || self->closed_ || !self->writing_) return;
      self->srv_->hit(Limit::kSendTimeout);
      self->clientGone(0);
    });
    asio::async_write(stream_, asio::buffer(inflight_), [self = self()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      self->inflight_.clear();
      if (self->closed_) return;
      if (ec) {
        self->clientGone(0);
        return;
      }
      self->written();
    });
  }

  // What is handed over in one go leaves in one write: inside strand work
  // (scoped) the write waits for that work's end; a call posted from another
  // thread has its write wait for the handlers already posted on the strand.
  void flushSoon() {
    if (scopeDepth_ > 0 || flushingScoped_) {
      flushAtScopeEnd_ = true;
      return;
    }
    if (flushQueued_) return;
    flushQueued_ = true;
    const bool posted = srv_->post(stream_.get_executor(), [self = self()] {
      self->flushQueued_ = false;
      self->flush();
    });
    if (!posted) {
      // The server has stopped running work: this is its last pass.
      flushQueued_ = false;
      flush();
    }
  }

  // A write has left: a relay waiting for room is told, then the next.
  void written() {
    if (writable_ && unsent() <= streamBuffer() / 2) {
      auto fn = std::move(writable_);
      writable_ = nullptr;
      scoped(fn);
      if (closed_) return;
    }
    if (flushingScoped_) {
      flushAtScopeEnd_ = true;  // the loop writes it next
      return;
    }
    flush();
  }

  // Plain TCP: what the socket takes at once leaves from here, without a
  // timer, an asynchronous operation or a trip through the I/O context
  // (a request's answer, and most events of a stream, fit the socket's
  // buffer). True when all of it left (and what follows a write has run);
  // false when the rest waits for room the usual way.
  bool writeNow() {
    beast::error_code ec;
    if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
    const size_t n = ec ? 0 : stream_.write_some(asio::buffer(pending_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      clientGone(0);
      return true;
    }
    pending_.erase(0, n);
    if (!pending_.empty()) return false;
    written();
    return true;
  }

  void finishResponse() {
    if (refusing_) {
      lingerThenClose();
      return;
    }
    auto ex = std::move(cur_);
    cur_.reset();
    writable_ = nullptr;
    if (srv_->hooks.finished) srv_->hooks.finished(ex->Request(), status_, Clock::now() - started_);
    ex->Cancel();  // whatever still waits for this request ends
    if (!keepAlive_ || draining_) {
      close();
      return;
    }
    if (reading_) {
      // The watch read goes on as the wait for the next request.
      phase_ = Phase::kIdle;
      arm(limits().keepAliveIdle, Phase::kIdle);
      return;
    }
    readNext();
  }

  // Answers a request that is refused before any handler saw it, then
  // closes the connection (unless keep is set: nothing of the request is
  // left unread).
  void refuse(int status, const std::string& message, const std::string& type, std::optional<Limit> limit,
              HeaderList h = {}, bool keep = false) {
    if (limit) srv_->hit(*limit);
    if (closed_) return;
    keepAlive_ = keep && keepAlive_ && !draining_;
    const std::string body = ErrorJSON(message, type);
    if (srv_->hooks.finished && !req_.method.empty()) srv_->hooks.finished(req_, status, std::chrono::nanoseconds(0));
    if (keepAlive_) {
      // A refusal of a body-less request keeps the connection: answered as
      // a normal exchange with no handler.
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cur_ = std::make_shared<HttpExchange>(shared_from_this(), std::move(req_), ctx, cancel);
      phase_ = Phase::kHandling;
      started_ = Clock::now();
      responded_ = streaming_ = ended_ = chunked_ = false;
      suppressFinished_ = true;
      reply(cur_.get(), status, "application/json", body, std::move(h));
      return;
    }
    refusing_ = true;
    phase_ = Phase::kHandling;
    streaming_ = false;
    pending_ += head(status, "application/json", h, body.size(), false);
    pending_ += body;
    ended_ = true;
    flush();
  }

  // After a refusal the client may still be sending what it meant to (a
  // body refused for its size): reading and dropping it for a short while
  // lets the client finish and read the answer instead of meeting a reset.
  void lingerThenClose() {
    beast::error_code ec;
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    lingerLeft_ = kLingerBytes;
    phase_ = Phase::kIdle;
    arm(kLingerTime, Phase::kIdle);  // closes when it fires
    lingerRead();
  }
  void lingerRead() {
    buf_.consume(buf_.size());
    stream_.async_read_some(buf_.prepare(16384), [self = self()](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec || n >= self->lingerLeft_) {
        self->close();
        return;
      }
      self->lingerLeft_ -= n;
      self->lingerRead();
    });
  }

  void clientGone(int) {
    if (cur_) {
      auto ex = std::move(cur_);
      cur_.reset();
      ex->markGone();
      if (srv_->hooks.finished && !suppressFinished_) {
        srv_->hooks.finished(ex->Request(), status_ == 0 ? 499 : status_, Clock::now() - started_);
      }
    }
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    writable_ = nullptr;
    beast::error_code ec;
    disarm();
    sweep_->remove(this);
    writeTimer_.cancel();
    lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream_).close(ec);
    if (cur_) {
      auto ex = std::move(cur_);
      cur_.reset();
      ex->markGone();
    }
    --srv_->connectionsOn[ioc_];
    if (refusal_) {
      --srv_->refusing;
    } else {
      srv_->unregisterSession(this, remote_);
    }
  }

  const std::shared_ptr<HttpServer::Impl> srv_;
  const size_t ioc_;            // the index of its context
  DeadlineSweep* const sweep_;  // its context's; owned by srv_
  const std::shared_ptr<ssl::context> tls_;  // kept for the stream's lifetime
  Stream stream_;
  asio::steady_timer writeTimer_;
  const std::string remote_;
  const std::optional<Limit> refusal_;

  // Everything below is touched on the strand only.
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpRequest req_;
  std::string continue_;
  size_t lingerLeft_ = 0;
  Phase phase_ = Phase::kHead;
  Phase armedPhase_ = Phase::kClosed;
  bool timedOut_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool refusing_ = false;
  bool suppressFinished_ = false;
  std::shared_ptr<HttpExchange> cur_;
  Clock::time_point started_;
  unsigned version_ = 11;
  bool headOnly_ = false;
  bool keepAlive_ = true;
  bool responded_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::string pending_;
  std::string inflight_;
  bool writing_ = false;
  bool flushQueued_ = false;
  int scopeDepth_ = 0;            // strand work under way in scoped
  bool flushAtScopeEnd_ = false;  // what it wrote leaves when it ends
  bool flushingScoped_ = false;   // flushScoped's loop is running
  std::function<void()> writable_;
};

// ---- Exchange ----

HttpExchange::HttpExchange(std::shared_ptr<HttpSessionBase> session, HttpRequest request, base::Context ctx,
                           base::CancelFunc cancel)
    : session_(std::move(session)), request_(std::move(request)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

HttpExchange::~HttpExchange() { cancel_(); }

void HttpExchange::markGone() {
  gone_.store(true);
  cancel_();
}

void HttpExchange::Reply(int status, std::string contentType, std::string body, HeaderList headers) {
  if (session_->runningHere()) {
    session_->reply(this, status, std::move(contentType), std::move(body), std::move(headers));
    return;
  }
  auto self = shared_from_this();
  session_->post([self, status, ct = std::move(contentType), b = std::move(body), h = std::move(headers)]() mutable {
    self->session_->reply(self.get(), status, std::move(ct), std::move(b), std::move(h));
  });
}

void HttpExchange::StartStream(int status, std::string contentType, HeaderList headers) {
  if (session_->runningHere()) {
    session_->startStream(this, status, std::move(contentType), std::move(headers));
    return;
  }
  auto self = shared_from_this();
  session_->post([self, status, ct = std::move(contentType), h = std::move(headers)]() mutable {
    self->session_->startStream(self.get(), status, std::move(ct), std::move(h));
  });
}

void HttpExchange::Write(std::string data) {
  if (session_->runningHere()) {
    session_->write(this, std::move(data));
    return;
  }
  auto self = shared_from_this();
  session_->post([self, d = std::move(data)]() mutable { self->session_->write(self.get(), std::move(d)); });
}

void HttpExchange::End() {
  if (session_->runningHere()) {
    session_->end(this);
    return;
  }
  auto self = shared_from_this();
  session_->post([self] { self->session_->end(self.get()); });
}

void HttpExchange::Abort() {
  auto self = shared_from_this();
  session_->post([self] { self->session_->abort(self.get()); });
}

bool HttpExchange::Post(std::function<void()> fn) {
  auto self = shared_from_this();
  return session_->post([self, fn = std::move(fn)] { fn(); });
}

bool HttpExchange::Dispatch(std::function<void()> fn) {
  auto self = shared_from_this();
  return session_->dispatch([self, fn = std::move(fn)] { fn(); });
}

size_t HttpExchange::Unsent() const { return session_->unsent(); }
size_t HttpExchange::StreamBuffer() const { return session_->streamBuffer(); }
void HttpExchange::OnWritable(std::function<void()> fn) { session_->onWritable(this, std::move(fn)); }

// ---- Accepting ----

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than spin.
    spdlog::warn("HTTP accept: {}", ec.message());
    auto t = std::make_shared<asio::steady_timer>(*iocs[0], std::chrono::milliseconds(100));
    t->async_wait([this, t](beast::error_code) {
      if (!stopping.load()) accept();
    });
    return;
  }
  ++accepted;
  beast::error_code aec;
  const auto ep = socket.remote_endpoint(aec);
  std::string source = aec ? std::string("unknown") : ep.address().to_string();
  socket.set_option(tcp::no_delay(true), aec);

  std::optional<Limit> refusal;
  const int64_t nowOpen = ++open;
  if (nowOpen > opts.limits.maxConnections) {
    refusal = Limit::kConnections;
  } else {
    base::MutexLock lk(mu);
    int64_t& mine = perSource[source];
    if (mine >= opts.limits.maxConnectionsPerSource) {
      refusal = Limit::kConnectionsPerSource;
      if (mine == 0) perSource.erase(source);
    } else {
      ++mine;
    }
  }
  if (refusal) {
    --open;
    hit(*refusal);
    if (++refusing > kMaxRefusing) {
      --refusing;
      beast::error_code ignored;
      socket.close(ignored);
      accept();
      return;
    }
  }
  // The connection moves to its context (the socket was accepted on the
  // first one's).
  const size_t ioc = leastLoadedContext();
  ++connectionsOn[ioc];
  const auto protocol = socket.local_endpoint(aec).protocol();
  tcp::socket moved(asio::make_strand(*iocs[ioc]));
  if (!aec) {
    const auto fd = socket.release(aec);
    if (!aec) moved.assign(protocol, fd, aec);
  }
  if (aec) {
    // Closed under our feet (the peer reset it): nothing to serve.
    --connectionsOn[ioc];
    if (refusal) {
      --refusing;
    } else {
      --open;
      base::MutexLock lk(mu);
      if (auto it = perSource.find(source); it != perSource.end() && --it->second <= 0) perSource.erase(it);
    }
    beast::error_code ignored;
    socket.close(ignored);
    accept();
    return;
  }
  std::shared_ptr<ssl::context> ctx;
  if (tlsOnly) {
    base::MutexLock lk(mu);
    ctx = tls;
  }
  if (ctx) {
    auto s = std::make_shared<HttpSession<ssl::stream<tcp::socket>>>(
        shared_from_this(), ioc, ssl::stream<tcp::socket>(std::move(moved), *ctx), std::move(source), ctx, refusal);
    s->start();
  } else {
    auto s = std::make_shared<HttpSession<tcp::socket>>(shared_from_this(), ioc, std::move(moved), std::move(source),
                                                        nullptr, refusal);
    s->start();
  }
  accept();
}

}  // namespace orvex::edge

namespace orvex::edge {

namespace {

base::Result<std::shared_ptr<ssl::context>> loadTLS(const std::string& certFile, const std::string& keyFile) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    ctx->use_certificate_chain_file(certFile);
    ctx->use_private_key_file(keyFile, ssl::context::pem);
    return ctx;
  } catch (const std::exception& e) {
    return base::Error(fmt::format("TLS certificate {} and key {}: {}", certFile, keyFile, e.what()));
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Options opts, HttpServerHooks hooks) {
  const int n = opts.limits.ioThreads > 0 ? opts.limits.ioThreads
                                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto impl = std::make_shared<Impl>(std::move(opts), std::move(hooks), n);
  Impl& s = *impl;
  const bool wantTLS = !s.opts.tlsCertFile.empty() || !s.opts.tlsKeyFile.empty();
  if (wantTLS) {
    if (s.opts.tlsCertFile.empty() || s.opts.tlsKeyFile.empty()) {
      return base::Error("TLS needs both a certificate file and a key file");
    }
    auto ctx = loadTLS(s.opts.tlsCertFile, s.opts.tlsKeyFile);
    if (!ctx.ok()) return ctx.error();
    base::MutexLock lk(s.mu);
    s.tls = *ctx;
    s.tlsOnly = true;
  }
  beast::error_code ec;
  const auto addr = asio::ip::make_address(s.opts.host == "localhost" ? "127.0.0.1" : s.opts.host, ec);
  if (ec) return base::Error(fmt::format("HTTP listener on {}:{}: bad address: {}", s.opts.host, s.opts.port, ec.message()));
  const tcp::endpoint ep(addr, s.opts.port);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error(fmt::format("HTTP listener on {}:{}: cannot bind: {}", s.opts.host, s.opts.port, ec.message()));
  s.port = s.acceptor.local_endpoint().port();
  for (auto& ioc : s.iocs) s.work.emplace_back(ioc->get_executor());
  s.accept();
  for (auto& ioc : s.iocs) {
    s.threads.emplace_back([ctx = ioc.get()] {
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("HTTP I/O thread: {}", e.what());
        }
      }
    });
  }
  std::vector<asio::io_context*> contexts;
  for (auto& ioc : s.iocs) contexts.push_back(ioc.get());
  auto server = std::unique_ptr<HttpServer>(new HttpServer(impl));
  server->linkLoop_ = std::make_shared<link::AsioReadLoop>(
      std::move(contexts),
      [weak = std::weak_ptr<Impl>(impl)](const asio::any_io_executor& ex, std::function<void()> fn) {
        auto srv = weak.lock();
        return srv && srv->post(ex, std::move(fn));
      },
      impl);
  return server;
}

std::shared_ptr<link::ReadLoop> HttpServer::NodeLinkLoop() const { return linkLoop_; }

uint16_t HttpServer::Port() const { return impl_->port; }
bool HttpServer::TLS() const { return impl_->tlsOnly; }

base::Status HttpServer::SetTLS(const std::string& certFile, const std::string& keyFile) {
  if (!impl_->tlsOnly) return base::Error("the HTTP listener was started without TLS; restart to turn it on");
  auto ctx = loadTLS(certFile, keyFile);
  if (!ctx.ok()) return ctx.error();
  base::MutexLock lk(impl_->mu);
  impl_->tls = *ctx;
  return base::OkStatus();
}

HttpServerStats HttpServer::Stats() const {
  HttpServerStats st;
  st.openConnections = impl_->open.load();
  st.acceptedConnections = impl_->accepted.load();
  for (size_t i = 0; i < kLimitNames.size(); i++) st.limitHits.emplace_back(kLimitNames[i], impl_->hits[i].load());
  base::MutexLock lk(impl_->mu);
  for (const auto& [k, v] : impl_->extraHits) st.limitHits.emplace_back(k, v);
  return st;
}

void HttpServer::CountLimit(const std::string& name) {
  base::MutexLock lk(impl_->mu);
  ++impl_->extraHits[name];
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  auto waitSessions = [&s](Clock::time_point deadline) {
    base::MutexLock lk(s.mu);
    while (!s.sessions.empty() && Clock::now() < deadline) {
      s.sessionsChanged.wait_until(lk.Native(), deadline);
    }
    return s.sessions.empty();
  };
  // Each session does it on its own strand.
  auto onEach = [&s](void (HttpSessionBase::*fn)()) {
    for (auto& sess : s.liveSessions()) (void)sess->post([sess, fn] { ((*sess).*fn)(); });
  };
  asio::post(*s.iocs[0], [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  onEach(&HttpSessionBase::drain);
  if (!waitSessions(Clock::now() + s.opts.limits.drain)) {
    onEach(&HttpSessionBase::endRequests);
    if (!waitSessions(Clock::now() + kStopGrace)) {
      onEach(&HttpSessionBase::forceClose);
      (void)waitSessions(Clock::now() + std::chrono::seconds(2));
    }
  }
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  // From here on posts are refused (their callers clean up themselves);
  // what was posted before runs once more here, on this thread alone, and
  // lets go of the closed sessions.
  s.accepting.store(false);
  while (s.postsUnderWay.load() > 0) std::this_thread::yield();
  // Node links read here are read no more (the edge closes them next).
  if (linkLoop_) linkLoop_->Stop();
  for (auto& ioc : s.iocs) {
    ioc->restart();
    ioc->poll();
  }
}

}  // namespace orvex::edge
