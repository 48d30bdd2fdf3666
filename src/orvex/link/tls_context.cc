/*
 * Builds the OpenSSL contexts that node links run on, and holds the certificate and error helpers
 * shared with the stream code. NewClient and NewServer follow the same path: reject incomplete
 * settings, make an SSL_CTX with the common options, hand it to a TlsContext at once, then load
 * files into it. Because the TlsContext owns the SSL_CTX by then, an early return on a bad file
 * frees it. Callers receive it as a pointer to const, so the pin and the chain flag stay fixed
 * after that.
 */
#include "orvex/link/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>

#include <fmt/format.h>

namespace orvex::link {

namespace {

// A TLS context with what both sides share: TLS 1.2 or newer, writes that
// may end part-way and resume from a moved buffer (the link retries a write
// with the same bytes from wherever its caller keeps them), no renegotiation,
// and the end of a stream without close_notify read as an end (the frames
// say whether anything was cut).
base::Result<SSL_CTX*> newContext(bool server) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return base::Error(TakeSslError("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A record's header and body (and the records behind it) in one read.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// The chain is loaded before the key so that OpenSSL can compare the key with a certificate
// already in place and report a mismatch as such.
base::Status loadIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return base::Error(fmt::format("certificate file {}: {}", certFile, TakeSslError("cannot be read")));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the error queued, so the general message further down can still take its
    // text.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return base::Error(fmt::format("key file {} does not match certificate file {}", keyFile, certFile));
    }
    return base::Error(fmt::format("key file {}: {}", keyFile, TakeSslError("cannot be read")));
  }
  // Catches a key that loaded without being compared, for example one of a different type from the
  // certificate's.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Error(fmt::format("key file {} does not match certificate file {}", keyFile, certFile));
  }
  return base::OkStatus();
}

base::Status loadAuthorities(SSL_CTX* ctx, const std::string& caFile) {
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return base::Error(fmt::format("CA file {}: {}", caFile, TakeSslError("cannot be read")));
  }
  return base::OkStatus();
}

}  // namespace

// Takes the oldest queued error and drops the rest, since leftovers would mislead a later
// SSL_get_error on this thread. A code without a known text is given in hex, such as "error 0x1a".
// An empty fallback lets a caller detect that nothing was queued.
std::string TakeSslError(const std::string& fallback) {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    out = reason != nullptr ? reason : fmt::format("error {:#x}", e);
  }
  ERR_clear_error();
  return out.empty() ? fallback : out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

base::Result<std::shared_ptr<const TlsContext>> TlsContext::NewClient(const TlsClientConfig& cfg) {
  if (cfg.caFile.empty() && cfg.fingerprint.empty()) {
    return base::Error("TLS client settings need a CA file or a pinned fingerprint");
  }
  // The two sides differ when exactly one of the files is set.
  if (cfg.certFile.empty() != cfg.keyFile.empty()) {
    return base::Error("a client certificate and its key go together");
  }
  std::string pin;
  if (!cfg.fingerprint.empty()) {
    auto p = NormalizeFingerprint(cfg.fingerprint);
    if (!p.ok()) return p.error();
    pin = *p;
  }
  auto ctx = newContext(/*server=*/false);
  if (!ctx.ok()) return ctx.error();
  // From here the TlsContext owns the SSL_CTX; *ctx remains usable as a plain pointer to it.
  std::shared_ptr<TlsContext> t(new TlsContext(*ctx, false));
  t->pin_ = pin;
  if (!cfg.caFile.empty()) {
    if (auto st = loadAuthorities(*ctx, cfg.caFile); !st.ok()) return st.error();
    // Only recorded here: TlsStream::Connect reads this flag and the pin to switch on verification
    // for each connection.
    t->verifyChain_ = true;
  }
  if (!cfg.certFile.empty()) {
    if (auto st = loadIdentity(*ctx, cfg.certFile, cfg.keyFile); !st.ok()) return st.error();
  }
  return std::shared_ptr<const TlsContext>(std::move(t));
}

base::Result<std::shared_ptr<const TlsContext>> TlsContext::NewServer(const TlsServerConfig& cfg) {
  if (cfg.certFile.empty() || cfg.keyFile.empty()) return base::Error("TLS needs a certificate file and a key file");
  auto ctx = newContext(/*server=*/true);
  if (!ctx.ok()) return ctx.error();
  std::shared_ptr<TlsContext> t(new TlsContext(*ctx, true));
  if (auto st = loadIdentity(*ctx, cfg.certFile, cfg.keyFile); !st.ok()) return st.error();
  // Links are long-lived and every dial is a fresh process state: session
  // tickets would only cost bytes.
  SSL_CTX_set_num_tickets(*ctx, 0);
  if (!cfg.clientCAFile.empty()) {
    if (auto st = loadAuthorities(*ctx, cfg.clientCAFile); !st.ok()) return st.error();
    // The same file is read a second time for its subject names, which the server sends as a hint
    // when it asks for a certificate. Checking relies on the authorities loaded above, so a
    // failure here is not fatal. The context takes ownership of the list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cfg.clientCAFile.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(*ctx, names);
    ERR_clear_error();
    // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second flag
    // makes one mandatory.
    SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    t->verifyChain_ = true;
  }
  return std::shared_ptr<const TlsContext>(std::move(t));
}

base::Result<std::string> NormalizeFingerprint(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // Emptying the text makes the length check below fail. Without it, 64 good digits followed
      // by a stray character would pass.
      out.clear();
      break;
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (out.size() != 64) {
    return base::Error("a SHA-256 fingerprint is 64 hex digits, with or without colons");
  }
  return out;
}

// Hashes the certificate's whole DER encoding: 32 bytes become 64 digits, with 0x0a written as
// "0a". A null certificate or a failed digest gives "", which cannot equal a normalized pin.
std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::vector<std::string> CertificateNames(X509* cert) {
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 finds the first common name in the subject.
  int idx = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // The explicit length keeps any zero byte inside the name instead of cutting the string there.
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  // Returns a decoded copy that must be freed below, or null when the certificate has no such
  // extension.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(sans);
  }
  return out;
}

}  // namespace orvex::link
