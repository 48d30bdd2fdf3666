/*
 * Turns YAML text into an EdgeConfig, or into the first error found, located by file, key path
 * and, where known, line. Decoding has two steps: the sections are read in the order written, then
 * the node listener is checked against the nodes, which needs the whole document read. One Decoder
 * is handed down through all decode functions; it carries the environment lookup and gathers the
 * paths of secrets written out in the file, which later feed the file-permission warning. The
 * remaining functions work on the results: they find nodes, compare tokens and payloads, and print
 * payloads with their secrets redacted.
 */
#include "orvex/edge/config_file.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "orvex/base/format.h"
#include "orvex/config/adapter_type.h"
#include "orvex/config/secrets.h"
#include "orvex/dispatch/provider_resolution.h"
#include "orvex/link/tcp_client.h"
#include "orvex/node/mapper.h"

namespace orvex::edge {

namespace {

using Keys = std::set<std::string>;

// One strict decoding pass over the document. Every error names the file,
// the line of the offending node and the key path.
class Decoder {
 public:
  // env is kept by reference, so the lookup must outlive the decoder. literalSecrets is not owned
  // and may be null, in which case literal secrets are not recorded.
  Decoder(std::string file, const EnvLookup& env, std::vector<std::string>* literalSecrets)
      : file_(std::move(file)), env_(env), literalSecrets_(literalSecrets) {}

  base::Error err(const YAML::Node& at, const std::string& path, const std::string& msg) const {
    int line = at.IsDefined() ? at.Mark().line + 1 : 0;
    if (line <= 0) return base::Error(fmt::format("{}: {}: {}", file_, path, msg));
    return base::Error(fmt::format("{}:{}: {}: {}", file_, line, path, msg));
  }

  // A mapping whose keys are all in allowed, each present once.
  base::Status mapping(const YAML::Node& n, const std::string& path, const Keys& allowed) const {
    // A key written without a value is null, not a mapping, and fails here. Callers that accept an
    // empty section must test IsNull() before they get this far.
    if (!n.IsMap()) return err(n, path, "expected a mapping");
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) return err(it->first, path, "keys must be plain names");
      const std::string key = it->first.Scalar();
      const std::string sub = join(path, key);
      if (!allowed.contains(key)) return err(it->first, sub, "unknown key");
      // yaml-cpp keeps both pairs of a repeated key, so the repetition shows up in the iteration.
      // Without this check the decoders would run twice for the key and the later value would
      // silently win.
      if (!seen.insert(key).second) return err(it->first, sub, "duplicate key");
    }
    return base::OkStatus();
  }

  // A mapping with free keys (profiles, headers, catalog providers), each once.
  base::Status freeMapping(const YAML::Node& n, const std::string& path) const {
    if (!n.IsMap()) return err(n, path, "expected a mapping");
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) return err(it->first, path, "keys must be plain names");
      // strMap and the CLI profiles store values by key, so a repeated key let through here would
      // overwrite the earlier entry.
      if (!seen.insert(it->first.Scalar()).second) {
        return err(it->first, join(path, it->first.Scalar()), "duplicate key");
      }
    }
    return base::OkStatus();
  }

  // The root has the empty path, so a top-level key is reported as "http" and not as ".http"; one
  // level down it becomes "http.port".
  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // Null counts as the empty string: "host:" with nothing after it succeeds and clears whatever
  // default out held. A plain scalar is taken as its text, so an unquoted 123 or true is accepted
  // as a string too.
  base::Status str(const YAML::Node& n, const std::string& path, std::string& out) const {
    if (n.IsNull()) {
      out.clear();
      return base::OkStatus();
    }
    if (!n.IsScalar()) return err(n, path, "expected a string");
    out = n.Scalar();
    return base::OkStatus();
  }

  // A secret: a string that may be a "${ENV_NAME}" reference. A non-empty
  // value written in the file itself is noted as a literal secret.
  base::Status secret(const YAML::Node& n, const std::string& path, std::string& out) const {
    // The text is read into out first and then replaced in place by expand. An empty value is not
    // noted, and neither is one that came from the environment; what gets noted is the key path,
    // never the value.
    if (auto st = str(n, path, out); !st.ok()) return st;
    bool literal = false;
    if (auto st = expand(n, path, out, &literal); !st.ok()) return st;
    if (literal && !out.empty()) noteLiteral(path);
    return base::OkStatus();
  }

  // An endpoint URL: a "${ENV_NAME}" reference, or a URL whose user
  // information (if any) is a literal secret.
  base::Status url(const YAML::Node& n, const std::string& path, std::string& out) const {
    if (auto st = str(n, path, out); !st.ok()) return st;
    bool literal = false;
    if (auto st = expand(n, path, out, &literal); !st.ok()) return st;
    // A literal URL counts as a secret exactly when redaction would change it, so an endpoint
    // without credentials is not listed.
    if (literal && config::RedactURL(out) != out) noteLiteral(path);
    return base::OkStatus();
  }

  // Environment entries NAME=VALUE; a VALUE written as "${ENV_NAME}" is read
  // from the environment, any other non-empty VALUE is a literal secret.
  base::Status envList(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) const {
    out.clear();
    if (n.IsNull()) return base::OkStatus();
    if (!n.IsSequence()) return err(n, path, "expected a list of strings");
    for (size_t i = 0; i < n.size(); i++) {
      const std::string sub = fmt::format("{}[{}]", path, i);
      std::string entry;
      if (auto st = str(n[i], sub, entry); !st.ok()) return st;
      // The first '=' splits the entry, so the value may itself contain '='. An entry that starts
      // with '=' has no name and is refused like one without any '='.
      const size_t eq = entry.find('=');
      // The entry is not echoed: its value may be a secret.
      if (eq == std::string::npos || eq == 0) return err(n[i], sub, "expected NAME=VALUE");
      // Only the part after '=' goes through expand: for "A=${B}" eq is 1, the value "${B}" is
      // replaced by that of B, and the entry stored is "A=" followed by it. A reference in the
      // name is left as text.
      std::string value = entry.substr(eq + 1);
      bool literal = false;
      if (auto st = expand(n[i], sub, value, &literal); !st.ok()) return st;
      if (literal && !value.empty()) noteLiteral(sub);
      out.push_back(entry.substr(0, eq + 1) + value);
    }
    return base::OkStatus();
  }

  // Unlike str, this refuses null, so an integer key has to have a value if it is written at all.
  // The offending text is quoted in the error, which is why secrets must not be read through this
  // method.
  base::Status i64(const YAML::Node& n, const std::string& path, int64_t& out) const {
    if (!n.IsScalar()) return err(n, path, "expected an integer");
    try {
      out = n.as<int64_t>();
    } catch (const YAML::Exception&) {
      return err(n, path, fmt::format("expected an integer, got {}", base::Quote(n.Scalar())));
    }
    return base::OkStatus();
  }

  // The number is read as 64 bits and checked before it is narrowed; a direct cast would turn
  // 70000 into 4464. Port 0 is accepted.
  base::Status port(const YAML::Node& n, const std::string& path, uint16_t& out) const {
    int64_t v = 0;
    if (auto st = i64(n, path, v); !st.ok()) return st;
    if (v < 0 || v > 65535) return err(n, path, fmt::format("port {} is out of range 0-65535", v));
    out = static_cast<uint16_t>(v);
    return base::OkStatus();
  }

  // The conversion is yaml-cpp's, which also takes words such as yes, no, on and off. Null is
  // refused, as for integers.
  base::Status boolean(const YAML::Node& n, const std::string& path, bool& out) const {
    if (!n.IsScalar()) return err(n, path, "expected true or false");
    try {
      out = n.as<bool>();
    } catch (const YAML::Exception&) {
      return err(n, path, fmt::format("expected true or false, got {}", base::Quote(n.Scalar())));
    }
    return base::OkStatus();
  }

  // With secrets set, each element may be an environment reference, and literal ones are noted
  // under their own path, such as "http.api_keys[0]". A null list gives an empty one, and a null
  // element becomes an empty string, so callers that can't use empty elements must check for them.
  base::Status strList(const YAML::Node& n, const std::string& path, std::vector<std::string>& out,
                       bool secrets = false) const {
    out.clear();
    if (n.IsNull()) return base::OkStatus();
    if (!n.IsSequence()) return err(n, path, "expected a list of strings");
    for (size_t i = 0; i < n.size(); i++) {
      std::string v;
      const std::string sub = fmt::format("{}[{}]", path, i);
      auto st = secrets ? secret(n[i], sub, v) : str(n[i], sub, v);
      if (!st.ok()) return st;
      out.push_back(std::move(v));
    }
    return base::OkStatus();
  }

  // Null gives an empty map. Keys are free but must be unique, and secrets applies to the values
  // alone: keys are neither expanded nor noted.
  base::Status strMap(const YAML::Node& n, const std::string& path, std::map<std::string, std::string>& out,
                      bool secrets = false) const {
    out.clear();
    if (n.IsNull()) return base::OkStatus();
    if (auto st = freeMapping(n, path); !st.ok()) return st;
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string v;
      const std::string sub = join(path, it->first.Scalar());
      auto st = secrets ? secret(it->second, sub, v) : str(it->second, sub, v);
      if (!st.ok()) return st;
      out[it->first.Scalar()] = std::move(v);
    }
    return base::OkStatus();
  }

  // Calls fn(key, value, path) for every key of a mapping checked with mapping().
  template <class Fn>
  base::Status fields(const YAML::Node& n, const std::string& path, const Keys& allowed, Fn fn) const {
    // The whole mapping is checked before fn sees its first key, so fn gets allowed keys only. The
    // decoders rely on this: they test all keys but one and let their last statement handle the
    // one that is left. A key added to an allowed set therefore needs its own branch, or it ends
    // up in that last statement.
    if (auto st = mapping(n, path, allowed); !st.ok()) return st;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const std::string key = it->first.Scalar();
      // Keys arrive in the order of the document and the first failure ends the pass. Checks that
      // involve two keys have to wait until fields has returned.
      if (auto st = fn(key, it->second, join(path, key)); !st.ok()) return st;
    }
    return base::OkStatus();
  }

  const std::string& file() const { return file_; }

 private:
  // Replaces a whole-value "${ENV_NAME}" reference by the variable's value;
  // *literal tells whether the value was written as it is.
  base::Status expand(const YAML::Node& n, const std::string& path, std::string& value, bool* literal) const {
    *literal = true;
    // Only a whole value is a reference. "${KEY}" has 6 characters, so substr(2, 3) gives "KEY";
    // "${}" has just 3 and stays literal, as does a reference inside longer text.
    if (value.size() > 3 && value.starts_with("${") && value.ends_with("}")) {
      const std::string name = value.substr(2, value.size() - 3);
      // An empty lookup function acts as an environment with no variables, so each reference then
      // fails.
      std::optional<std::string> v = env_ ? env_(name) : std::nullopt;
      // A variable that is unset is an error, while one set to the empty string is accepted;
      // whether empty will do is for the caller to decide. The message names the variable, not a
      // value.
      if (!v) return err(n, path, fmt::format("environment variable {} is not set", base::Quote(name)));
      value = *v;
      *literal = false;
    }
    return base::OkStatus();
  }

  // Const although it adds to the list: the list belongs to the caller and the decoder just points
  // to it, so the reading methods can all stay const.
  void noteLiteral(const std::string& path) const {
    if (literalSecrets_ != nullptr) literalSecrets_->push_back(path);
  }

  std::string file_;
  const EnvLookup& env_;
  std::vector<std::string>* literalSecrets_;
};

using base::Status;
using YAML::Node;

// The keys of adapters.<type>, and with instance those of each
// adapters.<type>_instances entry, as the type's descriptor states them.
Keys adapterKeys(std::string_view type, bool instance) {
  // A type without a descriptor yields no keys, or "name" alone for an instance, and then any
  // other key is reported as unknown.
  Keys keys;
  if (const config::AdapterType* t = config::FindAdapterType(type)) {
    for (const auto& k : t->keys) keys.emplace(k.name);
  }
  if (instance) keys.insert("name");
  return keys;
}

// The keys of a providers[] entry: the common ones and every adapter type's
// connection settings.
Keys providerKeys() {
  // Adapter types may share key names; the set merges them, so each name must mean the same field
  // of the provider record whichever type states it.
  Keys keys{"id",       "type",     "category",         "adapter",  "models",
            "health",   "capacity", "total_context_tokens",         "long_context_capacity",
            "max_queue", "queue_timeout_ms", "priority", "lifecycle_capabilities", "enabled"};
  for (const config::AdapterType* t : config::AdapterTypes()) {
    for (const auto& k : t->providerKeys) keys.emplace(k.name);
  }
  return keys;
}

// Serves both the single adapter and the entries of its instance list; instance adds "name" to the
// accepted keys. The keys come from the type's descriptor while the fields are chosen here, so a
// key the descriptor gains needs a branch here, or its value is stored as RequestTimeoutMS.
Status decodeOllama(const Decoder& d, const Node& n, const std::string& path, config::OllamaInstanceConf& out,
                    bool instance) {
  const Keys keys = adapterKeys("ollama", instance);
  return d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "name") return d.str(v, p, out.Name);
    if (k == "enabled") return d.boolean(v, p, out.Enabled);
    // Read as a URL and not as a plain string, so that it may be an environment reference and
    // credentials within it are noted.
    if (k == "base_url") return d.url(v, p, out.BaseURL);
    if (k == "context_size") return d.i64(v, p, out.ContextSize);
    if (k == "capacity") return d.i64(v, p, out.Capacity);
    if (k == "max_queue") return d.i64(v, p, out.MaxQueue);
    if (k == "queue_timeout_ms") return d.i64(v, p, out.QueueTimeoutMS);
    return d.i64(v, p, out.RequestTimeoutMS);
  });
}

// Follows decodeOllama: descriptor keys, "name" for instances, and the last return for the key no
// branch names.
Status decodeVllm(const Decoder& d, const Node& n, const std::string& path, config::VllmInstanceConf& out,
                  bool instance) {
  const Keys keys = adapterKeys("vllm", instance);
  return d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "name") return d.str(v, p, out.Name);
    if (k == "enabled") return d.boolean(v, p, out.Enabled);
    if (k == "endpoint") return d.url(v, p, out.Endpoint);
    if (k == "capacity") return d.i64(v, p, out.Capacity);
    if (k == "max_queue") return d.i64(v, p, out.MaxQueue);
    if (k == "queue_timeout_ms") return d.i64(v, p, out.QueueTimeoutMS);
    return d.i64(v, p, out.RequestTimeoutMS);
  });
}

Status decodeOpenAICompat(const Decoder& d, const Node& n, const std::string& path,
                          config::OpenAICompatInstanceConf& out, bool instance) {
  const Keys keys = adapterKeys("openai_compat", instance);
  return d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "name") return d.str(v, p, out.Name);
    if (k == "enabled") return d.boolean(v, p, out.Enabled);
    if (k == "provider") return d.str(v, p, out.Provider);
    if (k == "endpoint") return d.url(v, p, out.Endpoint);
    // Any header may carry a credential, so all header values are read as secrets. A harmless
    // literal header is therefore listed as a literal secret too.
    if (k == "headers") return d.strMap(v, p, out.Headers, /*secrets=*/true);
    if (k == "capacity") return d.i64(v, p, out.Capacity);
    if (k == "max_queue") return d.i64(v, p, out.MaxQueue);
    if (k == "queue_timeout_ms") return d.i64(v, p, out.QueueTimeoutMS);
    return d.i64(v, p, out.RequestTimeoutMS);
  });
}

Status decodeProfile(const Decoder& d, const Node& n, const std::string& path, config::CLIProfileConf& out) {
  // These keys are listed here and not taken from a descriptor, so a new profile key has to be
  // added both to this set and to the branches below.
  const Keys keys{"command",  "args",   "env", "persistent", "terminal", "response_idle_timeout_ms",
                  "startup_idle_timeout_ms", "output_format", "completion_marker", "mode", "resume_args",
                  "no_double_dash"};
  return d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "command") return d.str(v, p, out.Command);
    if (k == "args") return d.strList(v, p, out.Args);
    if (k == "env") return d.envList(v, p, out.Env);
    if (k == "persistent") return d.boolean(v, p, out.Persistent);
    if (k == "terminal") return d.boolean(v, p, out.Terminal);
    if (k == "response_idle_timeout_ms") return d.i64(v, p, out.ResponseIdleTimeoutMS);
    if (k == "startup_idle_timeout_ms") return d.i64(v, p, out.StartupIdleTimeoutMS);
    if (k == "output_format") return d.str(v, p, out.OutputFormat);
    if (k == "mode") return d.str(v, p, out.Mode);
    if (k == "resume_args") return d.strList(v, p, out.ResumeArgs);
    if (k == "no_double_dash") return d.boolean(v, p, out.NoDoubleDash);
    // The key left is completion_marker, a mapping of its own. Nothing here stops line and regex
    // from both being set, and an empty completion_marker is an error because null is not a
    // mapping.
    return d.fields(v, p, {"line", "regex"}, [&](const std::string& mk, const Node& mv, const std::string& mp) {
      return d.str(mv, mp, mk == "line" ? out.CompletionMarker.Line : out.CompletionMarker.Regex);
    });
  });
}

Status decodeCLI(const Decoder& d, const Node& n, const std::string& path, config::CLIConf& out) {
  // Any accepted key other than "enabled" is read as the mapping from profile names to profiles.
  return d.fields(n, path, adapterKeys("cli", false), [&](const std::string& k, const Node& v, const std::string& p) {
    if (k == "enabled") return d.boolean(v, p, out.Enabled);
    if (v.IsNull()) return base::OkStatus();
    if (auto st = d.freeMapping(v, p); !st.ok()) return st;
    for (auto it = v.begin(); it != v.end(); ++it) {
      config::CLIProfileConf prof;
      if (auto st = decodeProfile(d, it->second, Decoder::join(p, it->first.Scalar()), prof); !st.ok()) return st;
      // freeMapping has made sure that the names are unique, so this assignment can't replace a
      // profile read earlier in the same mapping.
      out.Profiles[it->first.Scalar()] = std::move(prof);
    }
    return base::OkStatus();
  });
}

// Decodes a sequence by calling one(node, path, item) on a default-constructed T for each element.
// Fields the element doesn't mention keep T's defaults, and an item is appended once it has
// decoded completely. Null gives an empty list.
template <class T, class Fn>
Status decodeList(const Decoder& d, const Node& n, const std::string& path, std::vector<T>& out, Fn one) {
  out.clear();
  if (n.IsNull()) return base::OkStatus();
  if (!n.IsSequence()) return d.err(n, path, "expected a list");
  for (size_t i = 0; i < n.size(); i++) {
    T item;
    if (auto st = one(n[i], fmt::format("{}[{}]", path, i), item); !st.ok()) return st;
    out.push_back(std::move(item));
  }
  return base::OkStatus();
}

// The accepted keys come from the table of adapter types: each type's name, and its instances key
// where it has instances. The branches below must cover that table, since any key they don't name
// is read as the list of openai_compat instances.
Status decodeAdapters(const Decoder& d, const Node& n, const std::string& path, config::AdaptersConf& out) {
  Keys keys;
  for (const config::AdapterType* t : config::AdapterTypes()) {
    keys.emplace(t->name);
    if (t->instances != nullptr) keys.insert(t->instancesKey());
  }
  return d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "ollama") {
      // The single form goes through the instance type so that both forms share one decoder.
      // "name" is not accepted here, so there is no name to copy.
      config::OllamaInstanceConf c;
      if (auto st = decodeOllama(d, v, p, c, false); !st.ok()) return st;
      // Copied by position: the order must match the members of the target type. Several
      // neighbours are integers, so swapping two of them would still compile. Keys not written
      // carry over the defaults of the instance type.
      out.Ollama = {c.Enabled, c.BaseURL, c.ContextSize, c.Capacity, c.MaxQueue, c.QueueTimeoutMS, c.RequestTimeoutMS};
      return base::OkStatus();
    }
    if (k == "vllm") {
      config::VllmInstanceConf c;
      if (auto st = decodeVllm(d, v, p, c, false); !st.ok()) return st;
      out.Vllm = {c.Enabled, c.Endpoint, c.Capacity, c.MaxQueue, c.QueueTimeoutMS, c.RequestTimeoutMS};
      return base::OkStatus();
    }
    if (k == "openai_compat") {
      config::OpenAICompatInstanceConf c;
      if (auto st = decodeOpenAICompat(d, v, p, c, false); !st.ok()) return st;
      // As with ollama above, the order of these values is what ties them to their fields.
      out.OpenAICompat = {c.Enabled,  c.Provider,       c.Endpoint,        c.Headers,
                          c.Capacity, c.MaxQueue,       c.QueueTimeoutMS,  c.RequestTimeoutMS};
      return base::OkStatus();
    }
    if (k == "cli") return decodeCLI(d, v, p, out.CLI);
    if (k == "mock") {
      // Every key the mock descriptor accepts is read as the enabled flag.
      return d.fields(v, p, adapterKeys("mock", false), [&](const std::string&, const Node& mv, const std::string& mp) {
        return d.boolean(mv, mp, out.Mock.Enabled);
      });
    }
    if (k == "ollama_instances") {
      return decodeList(d, v, p, out.OllamaInstances, [&](const Node& e, const std::string& ep, auto& item) {
        return decodeOllama(d, e, ep, item, true);
      });
    }
    if (k == "vllm_instances") {
      return decodeList(d, v, p, out.VllmInstances, [&](const Node& e, const std::string& ep, auto& item) {
        return decodeVllm(d, e, ep, item, true);
      });
    }
    return decodeList(d, v, p, out.OpenAICompatInstances, [&](const Node& e, const std::string& ep, auto& item) {
      return decodeOpenAICompat(d, e, ep, item, true);
    });
  });
}

Status decodeProvider(const Decoder& d, const Node& n, const std::string& path, config::NodeProviderConf& out) {
  // Built on first use and then shared by all providers, since the table walk gives the same set
  // each time.
  static const Keys keys = providerKeys();
  auto st = d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "id") return d.str(v, p, out.ID);
    if (k == "type") return d.str(v, p, out.Type);
    if (k == "category") return d.str(v, p, out.Category);
    if (k == "adapter") return d.str(v, p, out.Adapter);
    if (k == "models") return d.strList(v, p, out.Models);
    if (k == "health") return d.str(v, p, out.Health);
    if (k == "capacity") return d.i64(v, p, out.Capacity);
    if (k == "total_context_tokens") return d.i64(v, p, out.TotalContextTokens);
    if (k == "long_context_capacity") return d.i64(v, p, out.LongContextCapacity);
    if (k == "max_queue") return d.i64(v, p, out.MaxQueue);
    if (k == "queue_timeout_ms") return d.i64(v, p, out.QueueTimeoutMS);
    if (k == "priority") return d.i64(v, p, out.Priority);
    if (k == "lifecycle_capabilities") return d.strList(v, p, out.LifecycleCapabilities);
    // Read into a local bool, so that out.Enabled is assigned only when the key is present and
    // valid.
    if (k == "enabled") {
      bool b = true;
      if (auto s = d.boolean(v, p, b); !s.ok()) return s;
      out.Enabled = b;
      return base::OkStatus();
    }
    // From here on the keys are connection settings. They are accepted whatever adapter the entry
    // names, because keys can come in any order and the adapter may not be known yet;
    // out.Validate() below sees the complete record.
    if (k == "provider") return d.str(v, p, out.Provider);
    if (k == "endpoint") return d.url(v, p, out.Endpoint);
    if (k == "base_url") return d.url(v, p, out.BaseURL);
    if (k == "headers") return d.strMap(v, p, out.Headers, /*secrets=*/true);
    if (k == "command") return d.str(v, p, out.Command);
    if (k == "args") return d.strList(v, p, out.Args);
    if (k == "env") return d.envList(v, p, out.Env);
    if (k == "mode") return d.str(v, p, out.Mode);
    if (k == "resume_args") return d.strList(v, p, out.ResumeArgs);
    if (k == "no_double_dash") return d.boolean(v, p, out.NoDoubleDash);
    if (k == "output_format") return d.str(v, p, out.OutputFormat);
    if (k == "context_size") return d.i64(v, p, out.ContextSize);
    return d.i64(v, p, out.RequestTimeoutMS);
  });
  if (!st.ok()) return st;
  // Done after the pass because a missing key never reaches the lambda. An id made up of blanks
  // counts as missing.
  if (config::TrimSpace(out.ID).empty()) return d.err(n, path + ".id", "a provider needs an id");
  if (auto v = out.Validate(); !v.ok()) return d.err(n, path, v.error().Message());
  return base::OkStatus();
}

// Fills rec, plus two values that are kept beside the record: hasIndex and the certificate name.
// Checks between nodes, such as duplicate ids, are left to decodeTop.
Status decodeNode(const Decoder& d, const Node& n, const std::string& path, node::NodeRecord& rec, bool& hasIndex,
                  std::string& tlsClientName) {
  const Keys keys{"id",        "alias",     "token",   "agent_kind",     "index",
                  "adapters",  "providers", "runtime", "tls_client_name"};
  auto st = d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "id") return d.str(v, p, rec.ID);
    if (k == "tls_client_name") return d.str(v, p, tlsClientName);
    if (k == "alias") return d.str(v, p, rec.Alias);
    if (k == "token") return d.secret(v, p, rec.Token);
    if (k == "agent_kind") return d.str(v, p, rec.AgentKind);
    if (k == "index") {
      // Tells a written "index: 0" from an index that was left out, which rec.Index alone can't
      // show.
      hasIndex = true;
      if (auto s = d.i64(v, p, rec.Index); !s.ok()) return s;
      if (rec.Index < 0) return d.err(v, p, "the index must be 0 or more");
      return base::OkStatus();
    }
    if (k == "adapters") return v.IsNull() ? base::OkStatus() : decodeAdapters(d, v, p, rec.Adapters);
    if (k == "providers") {
      return decodeList(d, v, p, rec.Providers, [&](const Node& e, const std::string& ep, auto& item) {
        return decodeProvider(d, e, ep, item);
      });
    }
    // The key left is runtime, which holds concurrency and nothing else.
    return d.fields(v, p, {"concurrency"}, [&](const std::string&, const Node& cv, const std::string& cp) {
      return d.i64(cv, cp, rec.Runtime.Concurrency);
    });
  });
  if (!st.ok()) return st;
  if (config::TrimSpace(rec.ID).empty()) return d.err(n, path + ".id", "a node needs an id");
  // Catches a token that is missing, one written empty, and one taken from a variable that is set
  // but empty.
  if (rec.Token.empty()) return d.err(n, path + ".token", "a node needs a token");
  return base::OkStatus();
}

// Entries are checked one at a time here; that ids are unique across the catalog is checked in
// decodeTop.
Status decodeCatalogEntry(const Decoder& d, const Node& n, const std::string& path, config::ModelCatalogEntry& e) {
  const Keys keys{"id",           "display_name", "context_window_tokens", "default_max_tokens",
                  "min_max_tokens", "default_thinking_token_budget", "providers"};
  auto st = d.fields(n, path, keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "id") return d.str(v, p, e.ID);
    if (k == "display_name") return d.str(v, p, e.DisplayName);
    if (k == "context_window_tokens") return d.i64(v, p, e.ContextWindowTokens);
    if (k == "default_max_tokens") return d.i64(v, p, e.DefaultMaxTokens);
    if (k == "min_max_tokens") return d.i64(v, p, e.MinMaxTokens);
    if (k == "default_thinking_token_budget") return d.i64(v, p, e.DefaultThinkingTokenBudget);
    // The key left is providers. It is decoded into a local map first, so e.Providers is set only
    // from a map that was read in full.
    config::StringMap m;
    if (auto s = d.strMap(v, p, m); !s.ok()) return s;
    e.Providers = std::move(m);
    return base::OkStatus();
  });
  if (!st.ok()) return st;
  if (config::TrimSpace(e.ID).empty()) return d.err(n, path + ".id", "a catalog model needs an id");
  return base::OkStatus();
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

Status decodeHttp(const Decoder& d, const Node& v, const std::string& p, HttpConf& h) {
  auto& l = h.limits;
  const Keys keys{"host", "port", "api_keys", "allowed_hosts", "allow_unauthenticated", "tls_cert_file", "tls_key_file",
                  "max_connections", "max_connections_per_source", "max_header_bytes", "max_header_count",
                  "header_timeout_ms", "body_timeout_ms", "max_body_bytes", "max_json_depth", "keep_alive_idle_ms",
                  "send_timeout_ms", "stream_buffer_bytes", "tunnel_buffer_bytes", "run_event_buffer_bytes", "drain_ms",
                  "io_threads", "blocking_threads"};
  auto st = d.fields(v, p, keys, [&](const std::string& kk, const Node& vv, const std::string& pp) -> Status {
    if (kk == "host") return d.str(vv, pp, h.host);
    if (kk == "port") return d.port(vv, pp, h.port);
    if (kk == "tls_cert_file") return d.str(vv, pp, h.tlsCertFile);
    if (kk == "tls_key_file") return d.str(vv, pp, h.tlsKeyFile);
    if (kk == "allow_unauthenticated") return d.boolean(vv, pp, h.allowUnauthenticated);
    if (kk == "allowed_hosts") return d.strList(vv, pp, h.allowedHosts, /*secrets=*/false);
    if (kk == "api_keys") {
      // The keys are secrets, so each may be an environment reference. strList adds one element
      // per list item, so index i below means the same item in h.apiKeys and in vv.
      if (auto s = d.strList(vv, pp, h.apiKeys, /*secrets=*/true); !s.ok()) return s;
      for (size_t i = 0; i < h.apiKeys.size(); i++) {
        // An empty key can come from a null item or from a variable set to nothing.
        if (h.apiKeys[i].empty()) return d.err(vv[i], fmt::format("{}[{}]", pp, i), "empty API key");
      }
      return base::OkStatus();
    }
    // All keys not handled above are integers, so they are read and range-checked once here and
    // then stored by name.
    int64_t x = 0;
    if (auto s = d.i64(vv, pp, x); !s.ok()) return s;
    // io_threads is the one number that may be 0; the others start at 1, and max_header_bytes has
    // a higher minimum of its own.
    const int64_t least = kk == "io_threads" ? 0 : 1;
    if (x < least) return d.err(vv, pp, least == 0 ? "must be 0 or more" : "must be greater than 0");
    auto ms = [x] { return std::chrono::milliseconds(x); };
    if (kk == "max_connections") {
      l.maxConnections = x;
    } else if (kk == "max_connections_per_source") {
      l.maxConnectionsPerSource = x;
    } else if (kk == "max_header_bytes") {
      if (x < 1024) return d.err(vv, pp, "must be at least 1024");
      l.maxHeaderBytes = static_cast<size_t>(x);
    } else if (kk == "max_header_count") {
      l.maxHeaderCount = static_cast<size_t>(x);
    } else if (kk == "header_timeout_ms") {
      l.headerTimeout = ms();
    } else if (kk == "body_timeout_ms") {
      l.bodyTimeout = ms();
    } else if (kk == "max_body_bytes") {
      l.maxBodyBytes = static_cast<uint64_t>(x);
    } else if (kk == "max_json_depth") {
      // Values above the limit are lowered without an error: 50000 becomes 10000. Taking the
      // minimum before the cast also keeps numbers too large for an int from being narrowed. The
      // two thread counts below work the same way, with limits of 256 and 1024.
      l.maxJSONDepth = static_cast<int>(std::min<int64_t>(x, 10000));
    } else if (kk == "keep_alive_idle_ms") {
      l.keepAliveIdle = ms();
    } else if (kk == "send_timeout_ms") {
      l.sendTimeout = ms();
    } else if (kk == "stream_buffer_bytes") {
      l.streamBufferBytes = static_cast<size_t>(x);
    } else if (kk == "tunnel_buffer_bytes") {
      l.tunnelBufferBytes = static_cast<size_t>(x);
    } else if (kk == "run_event_buffer_bytes") {
      l.runEventBufferBytes = static_cast<size_t>(x);
    } else if (kk == "drain_ms") {
      l.drain = ms();
    } else if (kk == "io_threads") {
      l.ioThreads = static_cast<int>(std::min<int64_t>(x, 256));
    } else if (kk == "blocking_threads") {
      l.blockingThreads = static_cast<int>(std::min<int64_t>(x, 1024));
    }
    return base::OkStatus();
  });
  if (!st.ok()) return st;
  // True when exactly one of the two is set. Checked after the pass, since the keys can come in
  // either order.
  if (h.tlsCertFile.empty() != h.tlsKeyFile.empty()) {
    return d.err(v, p, "tls_cert_file and tls_key_file go together");
  }
  if (h.apiKeys.empty() && !h.allowUnauthenticated && !isLoopbackHost(h.host)) {
    return d.err(v, p + ".host",
                 fmt::format("{} is not a loopback address: set api_keys, or allow_unauthenticated: true to serve "
                             "it without keys",
                             base::Quote(h.host)));
  }
  return base::OkStatus();
}

// Sections may come in any order and may be missing, so no branch may rely on another section
// having been read. Checks across sections belong in checkNodeListener.
Status decodeTop(const Decoder& d, const Node& root, EdgeConfig& cfg) {
  const Keys keys{"edge", "node_listener", "http", "provider_pool", "model_catalog", "nodes"};
  return d.fields(root, "", keys, [&](const std::string& k, const Node& v, const std::string& p) -> Status {
    if (k == "edge") {
      return d.fields(v, p, {"id", "name"}, [&](const std::string& ek, const Node& ev, const std::string& ep) {
        return d.str(ev, ep, ek == "id" ? cfg.edgeID : cfg.edgeName);
      });
    }
    if (k == "node_listener") {
      auto& l = cfg.nodeListener;
      // Maps each integer key to the field it sets. The accepted keys are extended from this same
      // map, so a new integer setting needs just one entry here. The pointers lead into cfg, which
      // outlives the map.
      const std::map<std::string, int64_t*> ints{
          {"registration_timeout_ms", &l.registrationTimeoutMS},
          {"max_links", &l.maxLinks},
          {"heartbeat_interval_sec", &l.heartbeatIntervalSec},
          {"heartbeat_wait_sec", &l.heartbeatWaitSec},
          {"max_register_frame_bytes", &l.maxRegisterFrameBytes},
          {"max_pending_per_source", &l.maxPendingPerSource},
          {"max_pending_links", &l.maxPendingLinks},
          {"wrong_token_delay_ms", &l.wrongTokenDelayMS},
          {"wrong_token_max_delay_ms", &l.wrongTokenMaxDelayMS},
          {"wrong_token_reset_sec", &l.wrongTokenResetSec},
          {"max_penalized_sources", &l.maxPenalizedSources},
          {"max_link_replacements", &l.maxLinkReplacements},
          {"link_flap_cooldown_sec", &l.linkFlapCooldownSec},
          {"log_interval_sec", &l.logIntervalSec},
          {"refresh_timeout_ms", &l.refreshTimeoutMS},
      };
      Keys lk{"host", "port", "tls_cert_file", "tls_key_file", "client_ca_file", "plaintext", "allow_secrets_over_plaintext"};
      for (const auto& [name, target] : ints) lk.insert(name);
      return d.fields(v, p, lk, [&](const std::string& kk, const Node& vv, const std::string& pp) -> Status {
        if (kk == "host") return d.str(vv, pp, l.host);
        if (kk == "tls_cert_file") return d.str(vv, pp, l.tlsCertFile);
        if (kk == "tls_key_file") return d.str(vv, pp, l.tlsKeyFile);
        if (kk == "client_ca_file") return d.str(vv, pp, l.clientCAFile);
        if (kk == "plaintext") return d.boolean(vv, pp, l.plaintext);
        if (kk == "allow_secrets_over_plaintext") return d.boolean(vv, pp, l.allowSecretsOverPlaintext);
        if (kk == "port") return d.port(vv, pp, l.port);
        // at() can't miss as long as each key in lk is either handled above or present in ints. A
        // key added to lk alone would throw std::out_of_range, which ParseConfig does not catch.
        int64_t* target = ints.at(kk);
        if (auto s = d.i64(vv, pp, *target); !s.ok()) return s;
        // heartbeat_interval_sec is exempt, so 0 and negative values pass for it. The value is
        // already stored when this check fails, which does no harm because the error discards the
        // whole configuration.
        if (*target <= 0 && kk != "heartbeat_interval_sec") return d.err(vv, pp, "must be greater than 0");
        // A registration frame can't be allowed to exceed what the link takes for any packet, so
        // the link's limit is the upper bound.
        if (kk == "max_register_frame_bytes" && *target > int64_t{link::kMaxPacketSize}) {
          return d.err(vv, pp, fmt::format("must be at most {} (the link's frame limit)", link::kMaxPacketSize));
        }
        return base::OkStatus();
      });
    }
    if (k == "http") {
      return decodeHttp(d, v, p, cfg.http);
    }
    if (k == "provider_pool") {
      auto& pol = cfg.providerPoolPolicy;
      return d.fields(v, p, {"max_queue", "queue_timeout_ms"},
                      [&](const std::string& kk, const Node& vv, const std::string& pp) -> Status {
                        int64_t x = 0;
                        if (auto s = d.i64(vv, pp, x); !s.ok()) return s;
                        if (x < 0) return d.err(vv, pp, "must be 0 or more");
                        if (kk == "max_queue") {
                          pol.maxQueue = x;
                        } else {
                          pol.queueTimeout = dispatch::durationFromMS(x);
                          // Records that the key was written, so that an explicit 0 can be told
                          // from a timeout left out.
                          pol.queueTimeoutSet = true;
                        }
                        return base::OkStatus();
                      });
    }
    if (k == "model_catalog") {
      if (auto s = decodeList(d, v, p, cfg.catalog, [&](const Node& e, const std::string& ep, auto& item) {
            return decodeCatalogEntry(d, e, ep, item);
          });
          !s.ok()) {
        return s;
      }
      std::map<std::string, size_t> ids;
      for (size_t i = 0; i < cfg.catalog.size(); i++) {
        // emplace keeps the first index on a repeat, so the message can name both places: equal
        // ids at positions 0 and 2 are reported at model_catalog[2].id, with model_catalog[0] as
        // the other.
        auto [it, fresh] = ids.emplace(cfg.catalog[i].ID, i);
        if (!fresh) {
          return d.err(v[i], fmt::format("{}[{}].id", p, i),
                       fmt::format("duplicate model id {} (also {}[{}])", base::Quote(cfg.catalog[i].ID), p, it->second));
        }
      }
      return base::OkStatus();
    }
    // nodes
    if (v.IsNull()) return base::OkStatus();
    // Nodes are looped over here and not through decodeList because each one also needs its line,
    // the comparison with earlier nodes, and its payload and digest.
    if (!v.IsSequence()) return d.err(v, p, "expected a list");
    std::map<std::string, size_t> ids;
    std::map<std::string, size_t> aliases;
    for (size_t i = 0; i < v.size(); i++) {
      const std::string np = fmt::format("{}[{}]", p, i);
      auto rec = std::make_shared<node::NodeRecord>();
      NodeConf nc;
      nc.line = v[i].Mark().line + 1;
      if (auto s = decodeNode(d, v[i], np, *rec, nc.hasIndex, nc.tlsClientName); !s.ok()) return s;
      // Ids are compared exactly as written, so "a" and "A" are two nodes.
      if (auto [it, fresh] = ids.emplace(rec->ID, i); !fresh) {
        return d.err(v[i]["id"], np + ".id",
                     fmt::format("duplicate node id {} (also {}[{}])", base::Quote(rec->ID), p, it->second));
      }
      // The alias is optional; without this test two nodes that have none would be reported as
      // duplicates.
      if (!rec->Alias.empty()) {
        if (auto [it, fresh] = aliases.emplace(rec->Alias, i); !fresh) {
          return d.err(v[i]["alias"], np + ".alias",
                       fmt::format("duplicate node alias {} (also {}[{}])", base::Quote(rec->Alias), p, it->second));
        }
      }
      // Each round either adds one node or returns, so cfg.nodes[j] is the node written at
      // nodes[j] and j can be used in the message.
      for (size_t j = 0; j < cfg.nodes.size(); j++) {
        // Never print the token itself; name the other node instead.
        if (ConstantTimeEquals(cfg.nodes[j].record->Token, rec->Token)) {
          return d.err(v[i]["token"], np + ".token", fmt::format("duplicate token (also {}[{}])", p, j));
        }
      }
      std::set<std::string> providerIDs;
      for (size_t j = 0; j < rec->Providers.size(); j++) {
        // Providers that refer to an adapter are skipped by the compiler, but
        // their ids key the provider records of admission as well.
        if (!providerIDs.insert(rec->Providers[j].ID).second) {
          // The providers were decoded from this same sequence in order, so j finds the offending
          // node and with it the line.
          return d.err(v[i]["providers"][j], fmt::format("{}.providers[{}].id", np, j),
                       fmt::format("duplicate provider id {}", base::Quote(rec->Providers[j].ID)));
        }
      }
      // Built while the configuration loads, so a record that can't be turned into a payload is
      // reported with its line. It also has to exist before checkNodeListener looks for secrets in
      // it.
      auto payload = node::BuildConfigPayload(*rec);
      if (!payload.ok()) return d.err(v[i], np, payload.error().Message());
      nc.payload = std::move(*payload);
      // The digest is taken before the next line moves rec away; after that move rec must not be
      // used.
      nc.tokenDigest = DigestToken(rec->Token);
      nc.record = std::move(rec);
      cfg.nodes.push_back(std::move(nc));
    }
    return base::OkStatus();
  });
}

// The node listener's TLS settings against each other and the nodes: TLS
// unless plaintext is asked for, and no provider secret over a plain link
// unless that is asked for too. Fills in each node's certificate name.
Status checkNodeListener(const Decoder& d, const Node& root, EdgeConfig& cfg) {
  // Runs after decodeTop, because it needs the listener settings and all nodes with their
  // payloads, whichever section came first in the file.
  NodeListenerConf& l = cfg.nodeListener;
  // Relative file names are taken from the configuration file's directory.
  const std::filesystem::path dir = std::filesystem::path(cfg.path).parent_path();
  // With the configuration at "conf/edge.yaml", "tls/a.pem" becomes "conf/tls/a.pem". A
  // configuration path without a directory leaves the names as they are, relative to the working
  // directory. Empty names are skipped, since the checks below take empty to mean not set.
  for (std::string* f : {&l.tlsCertFile, &l.tlsKeyFile, &l.clientCAFile}) {
    if (!f->empty() && (*f)[0] != '/' && !dir.empty()) *f = (dir / *f).string();
  }
  // Undefined when the section is missing. The errors below then still name the path and merely
  // lack a line.
  const Node at = root["node_listener"];
  // True if either file is set; the next check makes that mean both, and the rest of the function
  // relies on it.
  const bool tls = !l.tlsCertFile.empty() || !l.tlsKeyFile.empty();
  if (l.tlsCertFile.empty() != l.tlsKeyFile.empty()) {
    return d.err(at, "node_listener", "tls_cert_file and tls_key_file go together");
  }
  if (tls && l.plaintext) {
    return d.err(at, "node_listener", "plaintext: true and tls_cert_file exclude each other");
  }
  if (!tls && !l.plaintext) {
    return d.err(at, "node_listener",
                 "node links need TLS: set tls_cert_file and tls_key_file, or plaintext: true to serve them over "
                 "plain TCP");
  }
  if (!l.clientCAFile.empty() && !tls) {
    return d.err(at, "node_listener.client_ca_file", "client certificates need tls_cert_file and tls_key_file");
  }
  for (size_t i = 0; i < cfg.nodes.size(); i++) {
    NodeConf& n = cfg.nodes[i];
    const std::string np = fmt::format("nodes[{}]", i);
    // Has to come before the default is filled in, while a name that is present can still only
    // come from the file.
    if (!n.tlsClientName.empty() && l.clientCAFile.empty()) {
      return d.err(root["nodes"][i], np + ".tls_client_name", "needs node_listener.client_ca_file");
    }
    // With a client CA, a node that states no certificate name is expected to present its own id,
    // so each node has a name once this loop is done.
    if (!l.clientCAFile.empty() && n.tlsClientName.empty()) n.tlsClientName = n.record->ID;
    // The payload decides, not the literal secrets: a secret taken from the environment would
    // cross the link just the same.
    if (l.plaintext && !l.allowSecretsOverPlaintext && PayloadHasSecrets(n.payload)) {
      return d.err(root["nodes"][i], np,
                   fmt::format("node {} has provider secrets, which the edge does not send over a plaintext node "
                               "link: serve the node listener with TLS (tls_cert_file, tls_key_file), or set "
                               "node_listener.allow_secrets_over_plaintext: true",
                               base::Quote(n.record->ID)));
    }
  }
  return base::OkStatus();
}

}  // namespace

// SHA-256 writes 32 bytes, so TokenDigest must have room for that many. Unlike the token, its
// length is fixed, which lets DigestEquals compare without handling lengths.
TokenDigest DigestToken(const std::string& token) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, which an ordinary
// comparison does not.
bool DigestEquals(const TokenDigest& a, const TokenDigest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// A payload has secrets if redacting it changes anything. What counts as a secret is thus settled
// in config::Redacted alone, and this test follows it.
bool PayloadHasSecrets(const orvex::NodeConfigPayload& payload) {
  return !google::protobuf::util::MessageDifferencer::Equals(payload, config::Redacted(payload));
}

// Goes through the full length of the longer string and collects differences instead of returning
// at the first, so the time doesn't show how many leading characters match.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  const size_t n = std::max(a.size(), b.size());
  // Unequal lengths have to count by themselves: the shorter string is padded with zero bytes
  // below, so "ab" and "ab" followed by a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // A bit once set stays set: 'a' ^ 'b' is 3, and no later matching pair can bring diff back to
    // 0.
    diff |= x ^ y;
  }
  return diff == 0;
}

// The variable is copied into a string at once, because getenv returns a pointer into the
// environment, which a later change may invalidate. A variable set to nothing gives an empty
// string, not nullopt.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Each call makes a new store and adds the records in the order of the file.
node::NodeStorePtr EdgeConfig::BuildStore() const {
  auto store = node::NewNodeStore();
  for (const auto& n : nodes) store->Add(n.record);
  return store;
}

// Returns a pointer into nodes, or null for an unknown id. It stays valid only while this
// configuration lives and its node list is unchanged. Parsing has refused duplicate ids, so the
// first match is the only one.
const NodeConf* EdgeConfig::FindNode(const std::string& id) const {
  for (const auto& n : nodes) {
    if (n.record->ID == id) return &n;
  }
  return nullptr;
}

// Works on text alone and opens no file; fileName serves for messages, and its directory for
// relative certificate files.
base::Result<EdgeConfig> ParseConfig(const std::string& text, const std::string& fileName, const EnvLookup& env) {
  std::vector<std::string> literalSecrets;
  // The decoder points to literalSecrets, so the list is declared first and is moved out only
  // after both passes are done.
  Decoder d(fileName, env, &literalSecrets);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    return base::Error(fmt::format("{}:{}: {}", fileName, e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return base::Error(fmt::format("{}: {}", fileName, e.what()));
  }
  // Also true of a file that holds nothing but comments.
  if (!root.IsDefined() || root.IsNull()) return base::Error(fmt::format("{}: the file is empty", fileName));
  EdgeConfig cfg;
  // Must be set before checkNodeListener, which resolves relative file names against it.
  cfg.path = fileName;
  try {
    if (auto st = decodeTop(d, root, cfg); !st.ok()) return st.error();
    if (auto st = checkNodeListener(d, root, cfg); !st.ok()) return st.error();
  } catch (const YAML::Exception& e) {
    return base::Error(fmt::format("{}:{}: {}", fileName, e.mark.line + 1, e.msg));
  }
  cfg.literalSecrets = std::move(literalSecrets);
  return cfg;
}

// path is also what ends up in cfg.path, so SecretFileWarning later looks at the very file that
// was read. An empty file passes through here and is refused by ParseConfig.
base::Result<EdgeConfig> LoadConfigFile(const std::string& path, const EnvLookup& env) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(fmt::format("{}: cannot read the file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error(fmt::format("{}: cannot read the file", path));
  return ParseConfig(ss.str(), path, env);
}

orvex::NodeConfigPayload RedactPayload(const orvex::NodeConfigPayload& payload) {
  return config::Redacted(payload);
}

// Returns nothing if the file holds no literal secrets, if its mode can't be read, or if neither
// group nor others may read it. The text names key paths and never a value.
std::optional<std::string> SecretFileWarning(const EdgeConfig& cfg) {
  if (cfg.literalSecrets.empty()) return std::nullopt;
  struct stat st;
  // The two bits together are octal 044: mode 0640 leaves 040 and leads to a warning, mode 0600
  // leaves 0 and does not.
  if (::stat(cfg.path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  constexpr size_t kListed = 4;
  std::string keys;
  for (size_t i = 0; i < cfg.literalSecrets.size() && i < kListed; i++) {
    if (i > 0) keys += ", ";
    keys += cfg.literalSecrets[i];
  }
  // With 6 paths the first 4 are listed, followed by "and 2 more".
  if (cfg.literalSecrets.size() > kListed) keys += fmt::format(" and {} more", cfg.literalSecrets.size() - kListed);
  // The mask drops the file type bits, so a regular file with mode 0100644 is shown as 0644. The
  // doubled braces are fmt's escape and print as ${ENV_NAME}.
  return fmt::format(
      "configuration file {} (mode {:04o}) is readable by group or others and holds secrets written in it ({}): "
      "chmod 600 it, or write them as ${{ENV_NAME}}",
      base::Quote(cfg.path), st.st_mode & 07777, keys);
}

// Converts the copy made by RedactPayload and not the payload itself, so the text can be shown
// without its secrets.
std::string PayloadJSON(const orvex::NodeConfigPayload& payload) {
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps the field names as the proto file spells them, where JSON output would otherwise use
  // lowerCamelCase.
  opts.preserve_proto_field_names = true;
  // Prints fields that hold 0, false or an empty string as well, which are otherwise left out.
  opts.always_print_primitive_fields = true;
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(RedactPayload(payload), &out, opts);
  return out;
}

// Reports whole adapters and not single fields. With adapters a and b before, and a changed b and
// a new c after, the result is adapters[a], adapters[b] and adapters[c].
std::vector<std::string> ChangedPayloadPaths(const orvex::NodeConfigPayload& before,
                                             const orvex::NodeConfigPayload& after) {
  // Labels each adapter by its name, or by its type if it has none. The map points into the
  // payload, so both payloads must stay unchanged while the maps are in use.
  auto index = [](const orvex::NodeConfigPayload& p) {
    std::map<std::string, const orvex::AdapterConfig*> m;
    for (const auto& a : p.adapters()) {
      m[fmt::format("adapters[{}]", a.name().empty() ? a.type() : a.name())] = &a;
    }
    return m;
  };
  const auto b = index(before);
  const auto a = index(after);
  std::set<std::string> out;
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    // Covers adapters that are gone and adapters whose content differs in any field.
    if (it == a.end() || !google::protobuf::util::MessageDifferencer::Equals(*it->second, *v)) out.insert(k);
  }
  // Adapters present on both sides were compared above, so this loop adds just the new ones.
  for (const auto& [k, v] : a) {
    if (!b.contains(k)) out.insert(k);
  }
  if (before.runtime().concurrency() != after.runtime().concurrency()) out.insert("runtime.concurrency");
  // The set has sorted the paths, so the result doesn't depend on the order of adapters in either
  // payload. Equal payloads give an empty list.
  return {out.begin(), out.end()};
}

}  // namespace orvex::edge
