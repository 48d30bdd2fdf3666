/*
 * Holds the list of adapter types and the checks their builders share; compiling a config and
 * making an adapter both look up the builder here by type name.
 */
#include "orvex/agent/adapter_builder.h"

#include <fmt/format.h>

#include "orvex/agent/adapter_builders/builders.h"
#include "orvex/base/format.h"
#include "orvex/config/secrets.h"

namespace orvex::agent {

// Built on the first call from addresses alone, so it does not depend on the order in which the
// builders' files are initialised.
const std::vector<const AdapterBuilder*>& AdapterBuilders() {
  // The registry: one line per adapter type.
  static const std::vector<const AdapterBuilder*> builders{
      &adapter_builders::kMock, &adapter_builders::kCLI, &adapter_builders::kOllama, &adapter_builders::kVllm,
      &adapter_builders::kOpenAICompat,
  };
  return builders;
}

const AdapterBuilder* FindAdapterBuilder(std::string_view type) {
  for (const AdapterBuilder* b : AdapterBuilders()) {
    if (b->type == type) return b;
  }
  // CompileAdapter turns null into a refusal, while NewAdapter falls back to the HTTP adapter.
  return nullptr;
}

base::Status CheckHttpURL(const std::string& url, const char* field) {
  if (url.empty()) return base::Error(fmt::format("{} is empty", field));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return base::Error(fmt::format("{} {} is not an http(s) URL", field, base::Quote(config::RedactURL(url))));
  }
  return base::Status();
}

void SetQueueSettings(AdapterSpec* spec, int64_t capacity, int64_t maxQueue, int64_t queueMs, int64_t requestMs,
                      int concurrency) {
  spec->capacity = capacity > 0 ? static_cast<int>(capacity) : concurrency;
  // Zero counts as unset, so a typed max_queue of 0 becomes 16; the "max_queue" setting, read
  // later, can still make it 0.
  spec->maxQueue = maxQueue > 0 ? static_cast<int>(maxQueue) : 16;
  spec->queueTimeout = std::chrono::milliseconds(queueMs > 0 ? queueMs : 30000);
  spec->requestTimeout = std::chrono::milliseconds(requestMs > 0 ? requestMs : 0);
}

}  // namespace orvex::agent
