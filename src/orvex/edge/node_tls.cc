/*
 * Builds the node listener's TLS context from its configuration and answers questions about a link
 * by casting its connection to the concrete stream types.
 */
#include "orvex/edge/node_tls.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvex/link/stream.h"
#include "orvex/link/tls_stream.h"

namespace orvex::edge {

base::Result<std::shared_ptr<const link::TlsContext>> NodeListenerTLS(const NodeListenerConf& conf) {
  if (conf.plaintext) return std::shared_ptr<const link::TlsContext>();
  auto ctx = link::TlsContext::NewServer({conf.tlsCertFile, conf.tlsKeyFile, conf.clientCAFile});
  if (!ctx.ok()) return base::Error(fmt::format("node_listener TLS: {}", ctx.error().Message()));
  return *ctx;
}

bool PeerCertificateNames(link::TcpClient& client, const std::string& name) {
  auto* tls = dynamic_cast<link::TlsStream*>(&client.conn());
  // An empty name matches nothing. The comparison below is exact: letter case counts, and a
  // wildcard entry matches only its own literal text.
  if (tls == nullptr || name.empty()) return false;
  const auto names = tls->PeerNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int LinkSocket(link::TcpClient& client) {
  if (auto* fs = dynamic_cast<link::FdStream*>(&client.conn())) return fs->fd();
  if (auto* tls = dynamic_cast<link::TlsStream*>(&client.conn())) return tls->fd();
  return -1;
}

}  // namespace orvex::edge
