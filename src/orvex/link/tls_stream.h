#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/link/stream.h"
#include "orvex/link/tls_context.h"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace orvex::link {

// A Stream that runs TLS over a connected TCP socket; the link's frames go
// through it unchanged.
//
// OpenSSL allows one call at a time on a connection, while a link reads on
// its reader thread and writes from others. So the socket is non-blocking,
// every SSL_* call on the connection is made under sslMu_, and a call that
// needs the socket to become readable or writable releases sslMu_ and waits
// in poll(): a reader waiting for bytes never holds up a writer, nor a
// writer waiting for room a reader. Close() shuts the socket down, which
// wakes every poll; the destructor frees the connection and the descriptor.
//
// The handshake runs on whichever thread first reads or writes (or calls
// Handshake), with a deadline counted from the stream's creation; the
// listener thus never waits for a peer's handshake, and a peer that says
// nothing is cut at the deadline. Once it failed, every read and write
// returns the handshake's error.
//
// Thread safety: a Stream (one reader, any writers, Close from anywhere).
// Lock order: writeMu_ before sslMu_.
class TlsStream final : public Stream {
 public:
  // The server side of an accepted socket (owned from here on).
  static base::Result<std::unique_ptr<TlsStream>> Accept(int fd, std::shared_ptr<const TlsContext> ctx,
                                                          std::chrono::milliseconds handshakeTimeout);
  // The client side of a connected socket (owned from here on); host is the
  // name dialed, checked against the peer's certificate (IP addresses
  // against its IP names) when the context verifies the chain.
  static base::Result<std::unique_ptr<TlsStream>> Connect(int fd, std::shared_ptr<const TlsContext> ctx,
                                                           const std::string& host,
                                                           std::chrono::milliseconds handshakeTimeout);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake to its end (or returns how it failed). Reads and
  // writes call it themselves.
  base::Status Handshake();

  base::Result<size_t> Read(void* buf, size_t n) override;
  // A read that never waits; before the handshake has ended it advances the
  // handshake instead (and fails once its deadline has passed).
  bool CanReadNow() const override { return true; }
  base::Result<size_t> ReadNow(void* buf, size_t n) override;
  int PollFd() const override { return fd_; }
  // Ready once the handshake has ended; WaitReady runs it (Handshake).
  bool Ready() const override { return handshakeDone_.load(std::memory_order_acquire); }
  base::Status WaitReady() override { return Handshake(); }
  base::Result<size_t> Write(const void* buf, size_t n) override;
  base::Result<size_t> WriteV(const struct iovec* iov, int iovcnt) override;
  base::Status Close() override;

  int fd() const { return fd_; }
  // After the handshake: the names in the peer's certificate (subject common
  // name, then DNS names; CertificateNames) and its SHA-256 fingerprint;
  // empty when the peer showed none.
  std::vector<std::string> PeerNames() const;
  std::string PeerFingerprint() const;
  // The negotiated protocol ("TLSv1.3"), after the handshake.
  std::string Protocol() const;

 private:
  TlsStream(int fd, SSL* ssl, std::shared_ptr<const TlsContext> ctx, std::chrono::milliseconds handshakeTimeout);
  static base::Result<std::unique_ptr<TlsStream>> create(int fd, std::shared_ptr<const TlsContext> ctx,
                                                         std::chrono::milliseconds handshakeTimeout);
  static int verifyCallback(int preverifyOK, X509_STORE_CTX* store);
  // Waits until the socket is ready for events, or until the deadline (if
  // any): false on time-out.
  bool waitFor(short events, std::optional<std::chrono::steady_clock::time_point> deadline);
  // The error to return for a failed SSL_* call (sslMu_ held): the close
  // when the stream was closed, else what OpenSSL or the system says.
  base::Error failure(const char* op, int sslErr);
  // One step of the handshake (sslMu_ held): nothing once it has ended, the
  // poll event it waits for, or how it failed.
  std::optional<base::Result<short>> handshakeStepLocked() REQUIRES(sslMu_);
  base::Error handshakeTimedOutLocked() REQUIRES(sslMu_);
  // One SSL_read (sslMu_ held): the bytes read, 0 at the peer's close, or
  // with *want set the poll event it waits for; or how it failed.
  base::Result<size_t> readLocked(void* buf, size_t n, short* want) REQUIRES(sslMu_);
  base::Result<size_t> writeLocked(const void* buf, size_t n) REQUIRES(writeMu_);

  const int fd_;
  SSL* const ssl_;  // calls under sslMu_; freed by the destructor
  const std::shared_ptr<const TlsContext> ctx_;
  const std::chrono::steady_clock::time_point handshakeDeadline_;
  const std::chrono::milliseconds handshakeTimeout_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> handshakeDone_{false};

  mutable base::Mutex sslMu_;
  std::optional<base::Error> handshakeError_ GUARDED_BY(sslMu_);
  // The pinned fingerprint did not match (set by the verify callback, which
  // runs inside SSL_do_handshake under sslMu_).
  std::string pinMismatch_ GUARDED_BY(sslMu_);

  base::Mutex writeMu_;  // one write at a time: a retried SSL_write must not interleave
  std::vector<char> gather_ GUARDED_BY(writeMu_);  // small gathered pieces, one record's worth
};

// The socket wrap (TcpLinkOptions::wrap) of a node dialing over TLS: the
// handshake, with its checks, ends before the link starts, so nothing is
// written to a peer that failed them.
std::function<base::Result<std::unique_ptr<Stream>>(int fd)> TlsDialWrap(std::shared_ptr<const TlsContext> ctx,
                                                                          std::string host,
                                                                          std::chrono::milliseconds timeout);
// The socket wrap of a listener serving TLS: context() is asked for the
// context of each new link (so a reloaded certificate serves new links);
// the handshake runs later, on the link's reader thread.
std::function<base::Result<std::unique_ptr<Stream>>(int fd)> TlsAcceptWrap(
    std::function<std::shared_ptr<const TlsContext>()> context, std::chrono::milliseconds timeout);

}  // namespace orvex::link
