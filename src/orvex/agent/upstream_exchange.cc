#include "orvex/agent/upstream_exchange.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "orvex/agent/tunnel_feed.h"

namespace orvex::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool sendsBody(const std::string& method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// A server that closed a kept connection before it read the request.
bool closedUnanswered(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

std::optional<UpstreamTarget> ParsePlainHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const size_t end = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  UpstreamTarget t;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  if (!port.empty()) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535) return std::nullopt;
  }
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  t.host = std::string(host);
  t.port = port.empty() ? "80" : std::string(port);
  t.authority = std::string(authority);
  t.target = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

// Reads one answer's head and hands its body to the exchange as it is
// decoded. A new one serves the answer after a 1xx head.
class UpstreamExchange::Reader final : public http::basic_parser<false> {
 public:
  Reader(UpstreamExchange& x, bool headRequest) : x_(x) {
    header_limit(kHeadLimit);
    body_limit(boost::none);  // the body streams through; its end is the server's
    eager(true);
    if (headRequest) skip(true);
  }
  int status = 0;
  std::map<std::string, std::string> fields;  // names in lower case, hop-by-hop ones left out
  bool refused = false;                       // the receiver refused body bytes

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (HopByHopField(sv(name))) return;
    std::string n(sv(name));
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    auto [it, fresh] = fields.try_emplace(std::move(n), sv(value));
    if (!fresh) it->second.append(", ").append(sv(value));  // a repeated field is one list
  }
  void on_header_impl(error_code&) override {
    if (status >= 200 || status == 101) x_.head(*this);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, error_code& ec) override { return take(b, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code& ec) override { return take(b, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view b, error_code& ec) {
    if (!x_.receiver_->OnBody(sv(b))) {
      refused = true;
      ec = asio::error::operation_aborted;
    }
    return b.size();
  }

  UpstreamExchange& x_;
};

UpstreamExchange::UpstreamExchange(std::weak_ptr<UpstreamLoop> loop, std::shared_ptr<Receiver> receiver, Request req)
    : loop_(std::move(loop)),
      receiver_(std::move(receiver)),
      req_(std::move(req)),
      deadline_(req_.timeout.count() > 0 ? Clock::now() + req_.timeout : Clock::time_point::max()),
      buffer_(kHeadLimit + kReadSize) {}

UpstreamExchange::~UpstreamExchange() = default;

std::string UpstreamExchange::compose() const {
  std::string w;
  w.reserve(256 + req_.body.size());
  w.append(req_.method).append(" ").append(req_.target.target).append(" HTTP/1.1\r\nHost: ");
  w.append(req_.target.authority).append("\r\n");
  bool accept = false;
  for (const auto& [k, v] : req_.headers) {
    if (k.empty() || HopByHopField(k) || !CleanFieldText(k) || !CleanFieldText(v)) continue;
    accept = accept || iequals(k, "accept");
    w.append(k).append(": ").append(v).append("\r\n");
  }
  if (!accept) w.append("Accept: */*\r\n");
  if (sendsBody(req_.method, req_.body)) w.append(fmt::format("Content-Length: {}\r\n", req_.body.size()));
  w.append("\r\n").append(req_.body);
  return w;
}

bool UpstreamExchange::Start() {
  auto loop = loop_.Lock();
  if (!loop) return false;
  wire_ = compose();
  auto self = shared_from_this();
  loop->Register(self);
  // On a kept connection the request leaves from this thread at once; the
  // loop's thread writes what the socket did not take, and a new connection
  // is the loop's to open.
  if (auto kept = loop->TakeKept(req_.target.Key())) {
    error_code ec;
    if (!kept->non_blocking()) kept->non_blocking(true, ec);  // set once per connection (a system call)
    while (!ec && written_ < wire_.size()) {
      written_ += kept->write_some(asio::buffer(wire_.data() + written_, wire_.size() - written_), ec);
    }
    if (!ec || ec == asio::error::would_block) {
      socket_.emplace(std::move(*kept));
      reused_ = true;
    } else {
      written_ = 0;  // the kept connection is closed as it leaves; a new one carries the request
    }
  }
  if (socket_ && written_ == wire_.size()) {
    // The whole request left: its answer's read starts here too, so that an
    // idle loop wakes only when the answer comes. The loop's handlers pass
    // startMu_ before they touch the exchange.
    std::lock_guard handOff(startMu_);
    armTimer(deadline_);
    read();
    return true;
  }
  asio::post(loop->Context(), [self] {
    if (self->socket_) {
      self->armTimer(self->deadline_);
      self->writeRest();
    } else {
      self->connect();
    }
  });
  return true;
}

void UpstreamExchange::Resume() {
  auto loop = loop_.Lock();
  if (!loop) return;
  asio::post(loop->Context(), [self = shared_from_this()] { self->resume(); });
}

void UpstreamExchange::Cancel() {
  auto loop = loop_.Lock();
  if (!loop) return;
  asio::post(loop->Context(), [self = shared_from_this()] { self->finish(Outcome::kCancelled, ""); });
}

void UpstreamExchange::connect() {
  if (ended_) return;
  auto loop = loop_.Lock();
  if (!loop) {
    finish(Outcome::kCancelled, "");
    return;
  }
  if (socket_) socket_->close();
  socket_.emplace(loop->Context());
  loop->CountOpened();
  if (reused_) loop->CountRetried();  // the kept connection's server had closed it
  reused_ = false;
  written_ = 0;
  reader_.reset();
  buffer_.clear();
  armTimer(std::min(deadline_, Clock::now() + kConnectTimeout));
  error_code ec;
  const auto address = asio::ip::make_address(req_.target.host, ec);
  if (!ec) {
    uint16_t port = 0;
    std::from_chars(req_.target.port.data(), req_.target.port.data() + req_.target.port.size(), port);
    std::vector<tcp::endpoint> one{tcp::endpoint(address, port)};
    asio::async_connect(*socket_, one, [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
      self->connected(ec);
    });
    return;
  }
  resolver_.emplace(loop->Context());
  resolver_->async_resolve(req_.target.host, req_.target.port,
                           [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type found) {
                             if (self->ended_) return;
                             if (ec) {
                               self->finish(Outcome::kFailed, fmt::format("cannot resolve {}: {}",
                                                                          self->req_.target.host, ec.message()));
                               return;
                             }
                             asio::async_connect(*self->socket_, found,
                                                 [self](const error_code& ec, const tcp::endpoint&) {
                                                   self->connected(ec);
                                                 });
                           });
}

void UpstreamExchange::connected(const error_code& ec) {
  if (ended_) return;
  if (ec) {
    finish(Outcome::kFailed, fmt::format("cannot connect to {}: {}", req_.target.authority, ec.message()));
    return;
  }
  error_code ignored;
  socket_->set_option(tcp::no_delay(true), ignored);  // a small request never waits for an ACK
  armTimer(deadline_);
  writeRest();
}

void UpstreamExchange::writeRest() {
  if (ended_) return;
  if (written_ == wire_.size()) {
    read();
    return;
  }
  asio::async_write(*socket_, asio::buffer(wire_.data() + written_, wire_.size() - written_),
                    [self = shared_from_this()](const error_code& ec, size_t n) {
                      if (self->ended_) return;
                      self->written_ += n;
                      if (ec && self->reused_ && closedUnanswered(ec)) {
                        self->connect();  // the server had closed the kept connection: once more, anew
                        return;
                      }
                      if (ec) {
                        self->finish(Outcome::kFailed, "cannot send the request: " + ec.message());
                        return;
                      }
                      self->read();
                    });
}

void UpstreamExchange::read() {
  if (ended_ || reading_) return;
  if (!reader_) reader_ = std::make_unique<Reader>(*this, req_.method == "HEAD");
  reading_ = true;
  http::async_read_some(*socket_, buffer_, *reader_, [self = shared_from_this()](const error_code& ec, size_t) {
    self->startMu_.lock();  // Start has handed the exchange over
    self->startMu_.unlock();
    self->reading_ = false;
    self->onRead(ec);
  });
}

void UpstreamExchange::onRead(error_code ec) {
  if (ended_) return;
  const bool answered = answered_ || reader_->got_some() || buffer_.size() > 0;
  if (ec) {
    if (reader_->refused) {
      finish(Outcome::kRefused, "");
    } else if (reused_ && !answered && closedUnanswered(ec)) {
      connect();  // the server had closed the kept connection: once more, anew
    } else if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
      finish(Outcome::kFailed, "the connection closed before the answer ended");
    } else {
      finish(Outcome::kFailed, "cannot read the answer: " + ec.message());
    }
    return;
  }
  answered_ = answered;
  if (reader_->is_done()) {
    if (reader_->status < 200 && reader_->status != 101) {
      reader_.reset();  // a 1xx head: the final answer follows
      read();
      return;
    }
    finish(Outcome::kDone, "");
    return;
  }
  if (receiver_->Full()) {
    paused_ = true;
    return;
  }
  // Armed from a handler of its own: arming tries the socket at once (a
  // system call that finds nothing yet), and the loop sends what this read
  // made before it runs (UpstreamLoop::run).
  asio::post(socket_->get_executor(), [self = shared_from_this()] { self->read(); });
}

void UpstreamExchange::head(Reader& r) {
  headSent_ = true;
  receiver_->OnHead(r.status, std::move(r.fields));
}

void UpstreamExchange::resume() {
  if (ended_ || !paused_) return;
  paused_ = false;
  read();
}

void UpstreamExchange::armTimer(Clock::time_point when) {
  if (!timer_) {
    auto loop = loop_.Lock();
    if (!loop) return;
    timer_.emplace(loop->Context());
  }
  const uint64_t gen = ++timerGen_;
  if (when == Clock::time_point::max()) {
    timer_->cancel();
    return;
  }
  timer_->expires_at(when);
  timer_->async_wait([self = shared_from_this(), gen](const error_code& ec) {
    self->startMu_.lock();  // Start has handed the exchange over
    self->startMu_.unlock();
    if (ec || gen != self->timerGen_ || self->ended_) return;
    if (Clock::now() >= self->deadline_) {
      self->finish(Outcome::kTimedOut, "");
    } else {
      self->finish(Outcome::kFailed, fmt::format("cannot connect to {}: timed out", self->req_.target.authority));
    }
  });
}

void UpstreamExchange::finish(Outcome outcome, const std::string& detail) {
  if (ended_) return;
  ended_ = true;
  ++timerGen_;
  if (timer_) timer_->cancel();
  if (resolver_) resolver_->cancel();
  auto loop = loop_.Lock();
  // Kept only after a whole answer that leaves the connection as HTTP and
  // idle: not after a switch of protocols, nor with bytes nobody asked for.
  const bool keep = outcome == Outcome::kDone && socket_ && reader_ && reader_->keep_alive() && buffer_.size() == 0 &&
                    headSent_ && !reading_ && reader_->status != 101;
  if (keep && loop) {
    loop->Keep(req_.target.Key(), std::move(*socket_));
  } else if (socket_) {
    error_code ignored;
    socket_->close(ignored);  // a read under way ends with operation_aborted
  }
  if (loop) loop->Unregister(this);
  receiver_->OnEnd(outcome, detail);
}

}  // namespace orvex::agent
