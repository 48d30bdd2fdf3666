#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvex/agent/exchange.h"
#include "orvex/agent/loop_ref.h"
#include "orvex/agent/upstream_loop.h"

namespace orvex::agent {

// Where a plain-HTTP URL points: the address to connect to, the Host header
// and the request target.
struct UpstreamTarget {
  std::string host;       // a name or an address, IPv6 without brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // the Host header, as the URL spells it
  std::string target;     // path and query, "/" at least
  // The kept connections' key.
  std::string Key() const { return host + " " + port; }
};

// The target of an "http://" URL the agent's own client can reach; none for
// any other scheme or a URL with user information (those go to libcurl).
std::optional<UpstreamTarget> ParsePlainHttpUrl(std::string_view url);

// UpstreamExchange is one HTTP/1.1 exchange with a model server on an
// UpstreamLoop: the request leaves on a kept connection (from the starting
// thread, which also starts the answer's read, when one is open and took the
// whole request) or on a new one, and the answer is read on the loop's thread and handed to a Receiver as it arrives: the head once a final
// status is in, body bytes decoded from their framing (length, chunked or up
// to the close), then the end. A request that a kept connection's server
// closed before answering is sent again once on a new connection. An
// exchange that ends cleanly with a reusable connection keeps it.
//
// Start once, from any thread; Resume and Cancel from any thread (both post
// to the loop). The exchange keeps itself alive until it has ended and holds
// the loop weakly (LoopRef); its sockets and timer belong to the loop's context, so no
// reference to an exchange may outlive the loop (the agent joins its work
// before its loops go).
class UpstreamExchange final : public Exchange, public std::enable_shared_from_this<UpstreamExchange> {
 public:
  using Outcome = ExchangeOutcome;
  using Receiver = ExchangeReceiver;

  struct Request {
    std::string method;
    UpstreamTarget target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{0};  // 0: none
  };

  UpstreamExchange(std::weak_ptr<UpstreamLoop> loop, std::shared_ptr<Receiver> receiver, Request req);
  ~UpstreamExchange();

  // Sends the request; false when the loop is gone (nothing reported then).
  bool Start() override;
  void Resume() override;
  void Cancel() override;

  // How long a connect may take.
  static constexpr std::chrono::seconds kConnectTimeout{10};
  // The largest response head read.
  static constexpr uint32_t kHeadLimit = 64 * 1024;
  // Bytes read at once.
  static constexpr size_t kReadSize = 64 * 1024;

 private:
  class Reader;
  friend class UpstreamLoop;  // its destructor ends what still runs
  using Clock = std::chrono::steady_clock;

  // The request's bytes: request line, fields, body.
  std::string compose() const;
  // The loop's thread from here on.
  void connect();
  void connected(const boost::system::error_code& ec);
  void writeRest();
  void read();
  void onRead(boost::system::error_code ec);
  // The reader has a final head.
  void head(Reader& r);
  void resume();
  // The exchange fails when `when` comes (its deadline, or a connect's).
  void armTimer(Clock::time_point when);
  void finish(Outcome outcome, const std::string& detail);

  const LoopRef<UpstreamLoop> loop_;
  const std::shared_ptr<Receiver> receiver_;
  const Request req_;
  const Clock::time_point deadline_;  // Clock::time_point::max() without a timeout
  std::string wire_;                  // the request's bytes
  size_t written_ = 0;                // of wire_
  // Held by Start while it starts the answer's read from its own thread; the
  // read's and the timer's handlers pass it before they touch the exchange.
  std::mutex startMu_;
  // From Start's hand-off on, touched by the loop's thread only.
  std::optional<UpstreamLoop::Socket> socket_;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  std::optional<boost::asio::steady_timer> timer_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Reader> reader_;
  bool reused_ = false;    // socket_ came from the kept connections
  bool answered_ = false;  // a byte of the answer arrived
  bool headSent_ = false;  // the receiver has the final head
  bool reading_ = false;   // a read is under way
  uint64_t timerGen_ = 0;  // a timer's handler acts only if no later arm or end came
  bool paused_ = false;
  bool ended_ = false;
};

}  // namespace orvex::agent
