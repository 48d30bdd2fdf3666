/*
 * Runs a TLS session over a non-blocking socket and offers it both as a blocking stream (Read,
 * Write, WriteV) and as a non-waiting one (ReadNow). Accept and Connect only set the session up;
 * the handshake runs in steps inside whichever of Handshake, a read or a write comes first, and
 * its result is kept for later callers. Once the stream is handed out, sslMu_ guards the SSL
 * object but is released before a poll, so a waiting reader does not hold up a writer. writeMu_ is
 * held for a whole write, waits included, and is taken before sslMu_. Close takes neither lock, so
 * it can end a blocked call.
 */
#include "orvex/link/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvex::link {

namespace {

// Gathered writes copy pieces smaller than this into one TLS record.
constexpr size_t kGatherBytes = 16 * 1024;

bool isIPAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// The handshake deadline counts from here, not from the first handshake step, so time a new stream
// spends waiting for its first read is part of the timeout.
TlsStream::TlsStream(int fd, SSL* ssl, std::shared_ptr<const TlsContext> ctx,
                     std::chrono::milliseconds handshakeTimeout)
    : fd_(fd),
      ssl_(ssl),
      ctx_(std::move(ctx)),
      handshakeDeadline_(std::chrono::steady_clock::now() + handshakeTimeout),
      handshakeTimeout_(handshakeTimeout) {}

TlsStream::~TlsStream() {
  // SSL_set_fd leaves the descriptor to its caller, so SSL_free does not close it. The session
  // goes first, while the descriptor it refers to is still open.
  SSL_free(ssl_);
  ::close(fd_);
}

// Owns fd from the call on: each failure path closes it, and after construction the stream's
// destructor does. A caller must not close it after an error.
base::Result<std::unique_ptr<TlsStream>> TlsStream::create(int fd, std::shared_ptr<const TlsContext> ctx,
                                                           std::chrono::milliseconds handshakeTimeout) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    base::Error err = SysError("tls", errno);
    ::close(fd);
    return err;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->native());
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    // SSL_free takes null, so a failed SSL_new and a failed SSL_set_fd can share this path.
    SSL_free(ssl);
    ::close(fd);
    return base::Error(fmt::format("tls: {}", TakeSslError("cannot create a connection")));
  }
  std::unique_ptr<TlsStream> s(new TlsStream(fd, ssl, std::move(ctx), handshakeTimeout));
  // verifyCallback finds its stream through this pointer. It stays valid when the unique_ptr is
  // moved, because the heap object itself does not move.
  SSL_set_app_data(ssl, s.get());
  return s;
}

base::Result<std::unique_ptr<TlsStream>> TlsStream::Accept(int fd, std::shared_ptr<const TlsContext> ctx,
                                                           std::chrono::milliseconds handshakeTimeout) {
  auto s = create(fd, std::move(ctx), handshakeTimeout);
  if (!s.ok()) return s.error();
  // Only picks the server role; no bytes are exchanged, so the accept thread does not wait for the
  // peer here.
  SSL_set_accept_state((*s)->ssl_);
  return s;
}

base::Result<std::unique_ptr<TlsStream>> TlsStream::Connect(int fd, std::shared_ptr<const TlsContext> ctx,
                                                            const std::string& host,
                                                            std::chrono::milliseconds handshakeTimeout) {
  // Both settings are read before ctx is moved into create, which leaves it null.
  const bool verifyChain = ctx->verifiesChain();
  const bool pinned = !ctx->pinnedFingerprint().empty();
  auto s = create(fd, std::move(ctx), handshakeTimeout);
  if (!s.ok()) return s.error();
  SSL* ssl = (*s)->ssl_;
  SSL_set_connect_state(ssl);
  const bool ip = isIPAddress(host);
  // The server name extension carries DNS names, not addresses, so an IP literal is left out.
  if (!ip && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verifyChain) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and a name against its DNS names,
    // so the two need different calls.
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) return base::Error(fmt::format("tls: cannot check the certificate for host {}", host));
  }
  // The callback is also needed with a pin alone, since the pin is compared there. With neither
  // check, the mode taken from the context stays.
  if (verifyChain || pinned) SSL_set_verify(ssl, SSL_VERIFY_PEER, &TlsStream::verifyCallback);
  return s;
}

// OpenSSL calls this while it walks the peer's chain; 1 goes on and 0 fails the handshake. With
// both authorities and a pin set, both must hold: a chain error returns before the pin is looked
// at.
int TlsStream::verifyCallback(int preverifyOK, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  const std::string& pin = self->ctx_->pinnedFingerprint();
  // Without authorities, the pin alone decides: chain errors are not errors.
  if (!self->ctx_->verifiesChain()) preverifyOK = 1;
  if (!preverifyOK || pin.empty()) return preverifyOK;
  // The pin is checked once, on the leaf (depth 0 is reported last).
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  const std::string got = CertificateFingerprint(X509_STORE_CTX_get0_cert(store));
  if (got == pin) return 1;
  // Runs inside SSL_do_handshake, under sslMu_.
  self->sslMu_.AssertHeld();
  // Kept for handshakeStepLocked, which names this fingerprint in the error it reports.
  self->pinMismatch_ = got;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Returns false only when the deadline has passed. True means "try the SSL call again", not that
// the events arrived: a hang-up or a poll error also returns true.
bool TlsStream::waitFor(short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4ms left polls for 1ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Capped to fit poll's int: with 90s left, it polls for 60s and the loop then polls for the
      // remainder.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the SSL call that follows reports it
    if (r == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

base::Error TlsStream::failure(const char* op, int sslErr) {
  // Saved first, since the calls below may change errno.
  const int sysErr = errno;
  // After Close, whatever the SSL call reports is a result of the shutdown, so callers get
  // ErrClosedStream. The error queue is emptied so that nothing is left for the thread's next SSL
  // call.
  if (closed_.load(std::memory_order_acquire)) {
    ERR_clear_error();
    return ErrClosedStream;
  }
  if (sslErr == SSL_ERROR_SYSCALL) {
    std::string what = TakeSslError("");
    if (!what.empty()) return base::Error(fmt::format("{}: {}", op, what));
    // Callers zero errno before the SSL call, so 0 here means no system call reported an error; it
    // is taken as the connection ending early.
    if (sysErr == 0) return ErrUnexpectedEOF;
    return SysError(op, sysErr);
  }
  return base::Error(fmt::format("{}: {}", op, TakeSslError("tls error")));
}

// Has three outcomes: nullopt when the handshake is done, a poll event to wait for, or an error.
// An error is final: it is stored and returned to later callers without touching the session
// again.
std::optional<base::Result<short>> TlsStream::handshakeStepLocked() {
  if (handshakeError_) return base::Result<short>(*handshakeError_);
  if (handshakeDone_.load(std::memory_order_relaxed)) return std::nullopt;
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // could turn a plain "want read" into a failure.
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    // Pairs with the acquire load in Handshake, which skips the lock once this is set.
    handshakeDone_.store(true, std::memory_order_release);
    return std::nullopt;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return base::Result<short>(short{POLLIN});
  if (e == SSL_ERROR_WANT_WRITE) return base::Result<short>(short{POLLOUT});
  base::Error err = failure("tls handshake", e);
  // From the most to the least specific. A pin mismatch also sets the verify result, so it has to
  // be tested first to keep the fingerprint in the message.
  if (!pinMismatch_.empty()) {
    err = base::Error(
        fmt::format("tls handshake: certificate fingerprint {} does not match the pinned one", pinMismatch_));
  } else if (const long v = SSL_get_verify_result(ssl_); v != X509_V_OK && !base::Is(err, ErrClosedStream)) {
    err = base::Error(fmt::format("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(v)));
  } else if (base::Is(err, ErrUnexpectedEOF)) {
    err = base::Error("tls handshake: the peer closed the connection");
  }
  handshakeError_ = err;
  return base::Result<short>(err);
}

base::Error TlsStream::handshakeTimedOutLocked() {
  if (!handshakeError_) {
    handshakeError_ = base::Error(fmt::format("tls handshake: no handshake within {}ms", handshakeTimeout_.count()));
  }
  return *handshakeError_;
}

// Several threads may be in here at once: each takes sslMu_ for one step and continues from where
// the last step left the session.
base::Status TlsStream::Handshake() {
  if (handshakeDone_.load(std::memory_order_acquire)) return base::OkStatus();
  while (true) {
    // Close wakes waitFor, which returns true, so this check is what ends the loop.
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    short want = 0;
    {
      base::MutexLock lk(sslMu_);
      auto step = handshakeStepLocked();
      if (!step) return base::OkStatus();
      if (!step->ok()) return step->error();
      want = **step;
    }
    if (!waitFor(want, handshakeDeadline_)) {
      base::MutexLock lk(sslMu_);
      return handshakeTimedOutLocked();
    }
  }
}

// Never waits. ErrWouldBlock asks for a readable socket and ErrWouldBlockWrite for a writable one;
// 0 bytes for a non-zero n is the end of the stream. With n == 0 it only advances the handshake.
base::Result<size_t> TlsStream::ReadNow(void* buf, size_t n) {
  if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
  base::MutexLock lk(sslMu_);
  if (!handshakeDone_.load(std::memory_order_relaxed)) {
    // The handshake advances as far as the socket allows; its deadline is
    // checked here, so a peer that stalls it is cut at the first look after.
    auto step = handshakeStepLocked();
    if (step) {
      if (!step->ok()) return step->error();
      // Tested after the step, so a handshake that completes in this very call still counts.
      if (std::chrono::steady_clock::now() >= handshakeDeadline_) return handshakeTimedOutLocked();
      return **step == POLLIN ? ErrWouldBlock : ErrWouldBlockWrite;
    }
  }
  if (n == 0) return size_t{0};
  short want = 0;
  auto r = readLocked(buf, n, &want);
  if (r.ok() && want != 0) return want == POLLIN ? ErrWouldBlock : ErrWouldBlockWrite;
  return r;
}

// A result of 0 is ambiguous without *want: non-zero means wait for that event and retry, zero
// means the peer ended its TLS stream.
base::Result<size_t> TlsStream::readLocked(void* buf, size_t n, short* want) {
  *want = 0;
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
  const int e = SSL_get_error(ssl_, 0);
  if (e == SSL_ERROR_ZERO_RETURN) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    return size_t{0};
  }
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return size_t{0};
  }
  return failure("read", e);
}

base::Result<size_t> TlsStream::Read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (auto st = Handshake(); !st.ok()) return st.error();
  // With nothing buffered, wait for the socket first: a link's reader mostly
  // waits for its peer, and a read that can only fail costs a system call.
  short want = 0;
  {
    base::MutexLock lk(sslMu_);
    // Bytes OpenSSL has already taken off the socket do not make poll report it readable, so
    // waiting while some are pending could block with data at hand.
    if (SSL_has_pending(ssl_) == 0) want = POLLIN;
  }
  while (true) {
    if (want != 0) (void)waitFor(want, std::nullopt);
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    base::MutexLock lk(sslMu_);
    auto r = readLocked(buf, n, &want);
    if (!r.ok() || want == 0) return r;
  }
}

// The caller holds writeMu_ throughout, because OpenSSL expects an unfinished write to be retried
// with the same data before another begins. sslMu_ is dropped for the wait so that reads go on
// meanwhile.
base::Result<size_t> TlsStream::writeLocked(const void* buf, size_t n) {
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    short want = 0;
    {
      base::MutexLock lk(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t put = 0;
      if (SSL_write_ex(ssl_, buf, n, &put) == 1) return put;
      const int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else {
        return failure("write", e);
      }
    }
    (void)waitFor(want, std::nullopt);
  }
}

base::Result<size_t> TlsStream::Write(const void* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (auto st = Handshake(); !st.ok()) return st.error();
  base::MutexLock lk(writeMu_);
  return writeLocked(buf, n);
}

// May take less than the total; the caller sends the rest. The first non-empty piece decides: a
// 4-byte header with a 100-byte payload goes out as 104 gathered bytes, while with a 100000-byte
// payload 16380 of its bytes join the header and at most 16384 is returned.
base::Result<size_t> TlsStream::WriteV(const struct iovec* iov, int iovcnt) {
  int i = 0;
  while (i < iovcnt && iov[i].iov_len == 0) ++i;
  if (i == iovcnt) return size_t{0};
  if (auto st = Handshake(); !st.ok()) return st.error();
  base::MutexLock lk(writeMu_);
  // A large piece goes out from where it is; small ones are gathered into
  // one record, so a frame's header and a small payload cost one record.
  if (iov[i].iov_len >= kGatherBytes / 2) return writeLocked(iov[i].iov_base, iov[i].iov_len);
  // A member, so its memory is reused between writes; writeMu_ keeps its contents unchanged while
  // writeLocked retries.
  gather_.clear();
  for (; i < iovcnt && gather_.size() < kGatherBytes; ++i) {
    const size_t take = std::min(iov[i].iov_len, kGatherBytes - gather_.size());
    const char* p = static_cast<const char*>(iov[i].iov_base);
    gather_.insert(gather_.end(), p, p + take);
  }
  return writeLocked(gather_.data(), gather_.size());
}

base::Status TlsStream::Close() {
  // The flag is set before the shutdown, so a thread woken by it already sees the stream as
  // closed. A second Close gets ErrClosedStream.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosedStream;
  // Shutting the socket down wakes every poll on it; the descriptor stays
  // open (and its number taken) until the destructor.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return SysError("close", errno);
  return base::OkStatus();
}

std::vector<std::string> TlsStream::PeerNames() const {
  base::MutexLock lk(sslMu_);
  // This call returns a reference of its own, so it must be freed; X509_free accepts the null
  // returned when the peer has shown no certificate.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  std::vector<std::string> names = CertificateNames(peer);
  X509_free(peer);
  return names;
}

std::string TlsStream::PeerFingerprint() const {
  base::MutexLock lk(sslMu_);
  X509* peer = SSL_get1_peer_certificate(ssl_);
  std::string fp = CertificateFingerprint(peer);
  X509_free(peer);
  return fp;
}

std::string TlsStream::Protocol() const {
  base::MutexLock lk(sslMu_);
  return SSL_get_version(ssl_);
}

std::function<base::Result<std::unique_ptr<Stream>>(int fd)> TlsDialWrap(std::shared_ptr<const TlsContext> ctx,
                                                                          std::string host,
                                                                          std::chrono::milliseconds timeout) {
  // Finishes the handshake on the calling thread, so a dial fails with the certificate or timeout
  // error instead of returning a link that breaks later. On an error the stream's destructor
  // closes fd.
  return [ctx = std::move(ctx), host = std::move(host), timeout](int fd) -> base::Result<std::unique_ptr<Stream>> {
    auto s = TlsStream::Connect(fd, ctx, host, timeout);
    if (!s.ok()) return s.error();
    if (auto st = (*s)->Handshake(); !st.ok()) return st.error();
    return std::unique_ptr<Stream>(std::move(*s));
  };
}

std::function<base::Result<std::unique_ptr<Stream>>(int fd)> TlsAcceptWrap(
    std::function<std::shared_ptr<const TlsContext>()> context, std::chrono::milliseconds timeout) {
  // Asks for the context once per socket, so a replaced one applies to later connections while
  // open ones keep theirs. The handshake is left to the link's reading, but its deadline already
  // runs.
  return [context = std::move(context), timeout](int fd) -> base::Result<std::unique_ptr<Stream>> {
    std::shared_ptr<const TlsContext> ctx = context();
    // No stream owns fd yet, so this path closes it itself.
    if (!ctx) {
      ::close(fd);
      return base::Error("tls: no server context");
    }
    auto s = TlsStream::Accept(fd, std::move(ctx), timeout);
    if (!s.ok()) return s.error();
    return std::unique_ptr<Stream>(std::move(*s));
  };
}

}  // namespace orvex::link
