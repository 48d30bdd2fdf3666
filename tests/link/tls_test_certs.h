#pragma once

// Throwaway certificate authorities and certificates for TLS tests, made
// with OpenSSL at test time in a temporary directory (removed with the
// object): no key is ever stored in the repository.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::testing {

// A directory of PEM files. MakeCA and Issue write "<name>.crt" and
// "<name>.key" and return the certificate's path.
class TestCerts {
 public:
  TestCerts() {
    char tmpl[] = "/tmp/orvex-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~TestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    for (auto& [k, c] : issued_) {
      EVP_PKEY_free(k);
      X509_free(c);
    }
  }
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // A self-signed authority.
  std::string MakeCA(const std::string& name) { return make(name, name, {}, {}, nullptr, true); }
  // A leaf signed by the authority ca (made by MakeCA) with this common name,
  // DNS names and IP addresses; ca "" makes it self-signed.
  std::string Issue(const std::string& name, const std::string& ca, const std::string& cn,
                    const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    const Pair* issuer = nullptr;
    for (auto& [n, p] : byName_) {
      if (n == ca) issuer = &issued_[p];
    }
    if (!ca.empty() && issuer == nullptr) throw std::runtime_error("unknown CA " + ca);
    return make(name, cn, dns, ips, issuer, false);
  }
  // The SHA-256 fingerprint of an issued certificate, as colon-separated
  // upper-case hex (the way the openssl command prints it).
  std::string Fingerprint(const std::string& name) const {
    for (auto& [n, p] : byName_) {
      if (n != name) continue;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      X509_digest(issued_[p].second, EVP_sha256(), md, &len);
      std::string out;
      char b[4];
      for (unsigned int i = 0; i < len; i++) {
        std::snprintf(b, sizeof(b), i == 0 ? "%02X" : ":%02X", md[i]);
        out += b;
      }
      return out;
    }
    throw std::runtime_error("unknown certificate " + name);
  }

 private:
  using Pair = std::pair<EVP_PKEY*, X509*>;

  std::string make(const std::string& name, const std::string& cn, const std::vector<std::string>& dns,
                   const std::vector<std::string>& ips, const Pair* issuer, bool isCA) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(++serial_));
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->second) : subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer->second : x, x, nullptr, nullptr, 0);
    auto ext = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      if (e == nullptr) throw std::runtime_error("extension " + value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    if (isCA) {
      ext(NID_basic_constraints, "critical,CA:TRUE");
      ext(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      ext(NID_basic_constraints, "CA:FALSE");
      ext(NID_ext_key_usage, "serverAuth,clientAuth");
      std::string san;
      for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
      for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
      if (!san.empty()) ext(NID_subject_alt_name, san);
    }
    X509_sign(x, issuer != nullptr ? issuer->first : key, EVP_sha256());
    FILE* f = std::fopen(Cert(name).c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(Key(name).c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    issued_.emplace_back(key, x);
    byName_.emplace_back(name, issued_.size() - 1);
    return Cert(name);
  }

  std::string dir_;
  long serial_ = 0;
  mutable std::vector<Pair> issued_;
  std::vector<std::pair<std::string, size_t>> byName_;
};

}  // namespace orvex::testing
