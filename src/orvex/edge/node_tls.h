#pragma once

#include <memory>
#include <string>

#include "orvex/base/result.h"
#include "orvex/edge/config_file.h"
#include "orvex/link/tcp_client.h"
#include "orvex/link/tls_context.h"

// TLS on the edge's node listener: the context built from the configuration
// and what a link's certificate says. Pure functions, safe from any thread.
namespace orvex::edge {

// The refusal sent to a node whose certificate does not name it.
inline constexpr const char* kReasonClientCertMismatch = "client certificate does not match node";

// The node listener's TLS context (its certificate, key and client
// authorities, read now), or null for a plaintext listener. Errors name the
// configuration key: "node_listener TLS: certificate file ...: ...".
base::Result<std::shared_ptr<const link::TlsContext>> NodeListenerTLS(const NodeListenerConf& conf);

// Whether the link's peer showed a certificate naming name (its subject
// common name or one of its DNS names). False on a plain link.
bool PeerCertificateNames(link::TcpClient& client, const std::string& name);

// The socket under a link (plain or TLS), or -1.
int LinkSocket(link::TcpClient& client);

}  // namespace orvex::edge
