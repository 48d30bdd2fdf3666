#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvex/base/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace orvex::link {

// What a node needs to trust the edge it dials, and what it shows the edge.
struct TlsClientConfig {
  // PEM file of the certificate authorities the edge's chain must lead to;
  // with it the edge's host name (or IP address) is checked too.
  std::string caFile{};
  // The edge's leaf certificate's SHA-256 fingerprint: 64 hex digits, with
  // or without colons, any case (NormalizeFingerprint).
  std::string fingerprint{};
  // The node's own certificate chain and key (PEM), for an edge that asks
  // for one. Both or neither.
  std::string certFile{};
  std::string keyFile{};
};

// What the edge's node listener presents and whom it asks for certificates.
struct TlsServerConfig {
  std::string certFile{};  // PEM chain, leaf first
  std::string keyFile{};   // PEM private key
  // PEM file of the authorities a node's certificate must lead to; set, a
  // node without a valid certificate fails the handshake.
  std::string clientCAFile{};
};

// Loaded TLS settings for one side of node links: an SSL_CTX with TLS 1.2 as
// the oldest version, the files read once at creation. A context is
// immutable once built (a reload builds a new one; links already open keep
// the one they started with) and safe to share between threads.
class TlsContext {
 public:
  static base::Result<std::shared_ptr<const TlsContext>> NewClient(const TlsClientConfig& cfg);
  static base::Result<std::shared_ptr<const TlsContext>> NewServer(const TlsServerConfig& cfg);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  bool server() const { return server_; }
  // The pinned leaf fingerprint (64 lowercase hex digits), or "".
  const std::string& pinnedFingerprint() const { return pin_; }
  // Whether the peer's chain is checked against configured authorities.
  bool verifiesChain() const { return verifyChain_; }

 private:
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  SSL_CTX* const ctx_;
  const bool server_;
  std::string pin_;
  bool verifyChain_ = false;
};

// A SHA-256 fingerprint as 64 lowercase hex digits, from hex written with or
// without colons in any case; an error for anything else.
base::Result<std::string> NormalizeFingerprint(const std::string& text);
// The SHA-256 fingerprint of a certificate (64 lowercase hex digits).
std::string CertificateFingerprint(X509* cert);
// The names a certificate is issued to: its subject's common name (if any),
// then its DNS names.
std::vector<std::string> CertificateNames(X509* cert);
// The first error on this thread's OpenSSL error queue as text (clearing
// the queue), or fallback when there is none.
std::string TakeSslError(const std::string& fallback);

}  // namespace orvex::link
