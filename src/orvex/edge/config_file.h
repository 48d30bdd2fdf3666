#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/result.h"
#include "orvex/config/config.h"
#include "orvex/dispatch/provider_resolution.h"
#include "orvex/edge/http_limits.h"
#include "orvex/node/store.h"
#include "orvex/runtime.pb.h"

// The edge daemon's configuration file: one YAML document with the edge's
// identity, its two listeners, the provider-pool queue policy, the model
// catalog and the configured nodes. The loader is strict: an unknown key, a
// value of the wrong type, a duplicate key, node id or token, or a node whose
// configuration does not compile is refused with an error naming the file,
// the line and the key. Secrets (node tokens, API keys, header values, the
// values of CLI env entries, endpoint URLs) may be written as "${ENV_NAME}"
// and are then read from the environment.
//
// Everything here is a pure function of its inputs; an EdgeConfig is plain
// data, read-only once loaded and safe to share between threads.
namespace orvex::edge {

// node_listener
struct NodeListenerConf {
  std::string host = "127.0.0.1";        // host
  uint16_t port = 7070;                  // port
  int64_t registrationTimeoutMS = 10000;  // registration_timeout_ms
  int64_t maxLinks = 256;                // max_links
  int64_t heartbeatIntervalSec = 30;     // heartbeat_interval_sec
  int64_t heartbeatWaitSec = 10;         // heartbeat_wait_sec
  // Links that have not registered yet: the largest first frame, and how
  // many may wait from one source address and in all (beyond them one of
  // the oldest waiting links is closed, chosen at random).
  int64_t maxRegisterFrameBytes = 65536;  // max_register_frame_bytes
  int64_t maxPendingPerSource = 16;       // max_pending_per_source
  int64_t maxPendingLinks = 128;          // max_pending_links
  // Wrong tokens: the refusal is held back, from wrong_token_delay_ms
  // doubling up to wrong_token_max_delay_ms per source address, until the
  // source has sent none for wrong_token_reset_sec. max_penalized_sources
  // bounds the table (the least recently seen source is forgotten).
  int64_t wrongTokenDelayMS = 100;       // wrong_token_delay_ms
  int64_t wrongTokenMaxDelayMS = 10000;  // wrong_token_max_delay_ms
  int64_t wrongTokenResetSec = 60;       // wrong_token_reset_sec
  int64_t maxPenalizedSources = 4096;    // max_penalized_sources
  // A node whose link is replaced more than max_link_replacements times in
  // a minute refuses new links for link_flap_cooldown_sec.
  int64_t maxLinkReplacements = 3;     // max_link_replacements
  int64_t linkFlapCooldownSec = 60;    // link_flap_cooldown_sec
  // How often refusals are summed up in the log (one line per source and kind).
  int64_t logIntervalSec = 10;  // log_interval_sec
  // TLS (the default, and required unless plaintext is set): the edge's
  // certificate chain and key, PEM files reloaded with the configuration.
  std::string tlsCertFile;               // tls_cert_file
  std::string tlsKeyFile;                // tls_key_file
  // Set: nodes must show a certificate from these authorities, naming the
  // node (nodes[].tls_client_name, else its id).
  std::string clientCAFile;              // client_ca_file
  // Plain TCP, only when asked for by name (a warning at start).
  bool plaintext = false;                // plaintext
  // Provider secrets may reach nodes over a plain link.
  bool allowSecretsOverPlaintext = false;  // allow_secrets_over_plaintext
  int64_t refreshTimeoutMS = 15000;      // refresh_timeout_ms
};

// http
struct HttpConf {
  std::string host = "127.0.0.1";     // host
  uint16_t port = 8080;               // port
  std::vector<std::string> apiKeys;   // api_keys (secrets)
  // Without api_keys, the names clients may use in Host and Origin besides
  // the listener's own address and the loopback names.
  std::vector<std::string> allowedHosts;  // allowed_hosts
  // Serving a non-loopback address without api_keys needs this set.
  bool allowUnauthenticated = false;  // allow_unauthenticated
  std::string tlsCertFile;            // tls_cert_file (PEM chain); with tls_key_file: HTTPS only
  std::string tlsKeyFile;             // tls_key_file (PEM)
  HttpLimits limits;                  // max_connections, max_header_bytes, ... (see http_limits.h)
};

// SHA-256 of a node token. Registrations compare digests, never the tokens
// themselves: the cost is the same for any token length.
using TokenDigest = std::array<unsigned char, 32>;
TokenDigest DigestToken(const std::string& token);
// Compares two digests in constant time.
bool DigestEquals(const TokenDigest& a, const TokenDigest& b);

// One configured node with what the loader knows beyond the record.
struct NodeConf {
  node::NodeRecordPtr record;
  TokenDigest tokenDigest{};        // DigestToken(record->Token)
  bool hasIndex = false;            // the index key was given
  orvex::NodeConfigPayload payload;  // BuildConfigPayload(*record)
  int line = 0;                     // where the node starts in the file
  // The name the node's client certificate must carry (subject common name
  // or a DNS name): tls_client_name, else the node id, when the node
  // listener asks for client certificates; "" otherwise.
  std::string tlsClientName;
};

struct EdgeConfig {
  std::string path;
  std::string edgeID = "orvex-edge";  // edge.id
  std::string edgeName;               // edge.name
  NodeListenerConf nodeListener;
  HttpConf http;
  dispatch::groupPolicy providerPoolPolicy;         // provider_pool
  std::vector<config::ModelCatalogEntry> catalog;   // model_catalog
  std::vector<NodeConf> nodes;                      // nodes, in file order
  // Key paths of the secrets written in the file itself rather than as
  // "${ENV_NAME}" ("nodes[0].token", "nodes[1].providers[0].env[0]", ...).
  std::vector<std::string> literalSecrets;

  // A new store holding every node's record.
  node::NodeStorePtr BuildStore() const;
  // The node with this id, or null.
  const NodeConf* FindNode(const std::string& id) const;
};

// Whether a payload holds a provider secret (a header value, a CLI env
// value, the user information of a URL): anything config::Redacted changes.
bool PayloadHasSecrets(const orvex::NodeConfigPayload& payload);

// Looks an environment variable up; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment (getenv).
EnvLookup ProcessEnv();

// Parses and validates one configuration document; fileName only labels errors.
base::Result<EdgeConfig> ParseConfig(const std::string& text, const std::string& fileName, const EnvLookup& env);
// Reads and parses the file at path.
base::Result<EdgeConfig> LoadConfigFile(const std::string& path, const EnvLookup& env);

// A copy of the payload with every secret redacted (config::Redacted: header
// values, CLI env values, the user information of URLs), for printing and
// for the HTTP API.
orvex::NodeConfigPayload RedactPayload(const orvex::NodeConfigPayload& payload);

// The warning to log when the configuration file holds secrets written in it
// and group or others may read it: "configuration file %q (mode 0644) is
// readable by group or others and holds secrets written in it (nodes[0].token,
// ...): chmod 600 it, or write them as ${ENV_NAME}". Nothing when the file
// holds no literal secret, is private, or cannot be examined.
std::optional<std::string> SecretFileWarning(const EdgeConfig& cfg);
// The payload as JSON with the schema's field names, redacted.
std::string PayloadJSON(const orvex::NodeConfigPayload& payload);

// The configuration paths that differ between two payloads of one node:
// "adapters[<name>]" (or "adapters[<type>]" for unnamed adapters) for every
// adapter added, removed or changed, and "runtime.concurrency". Sorted.
std::vector<std::string> ChangedPayloadPaths(const orvex::NodeConfigPayload& before,
                                             const orvex::NodeConfigPayload& after);

// Compares two strings in time that depends only on their lengths.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace orvex::edge
