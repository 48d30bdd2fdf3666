/*
 * Looks up adapter descriptors by linear search over one fixed list, by exact name or by
 * normalized provider type, and narrows configuration integers.
 */
#include "orvex/config/adapter_type.h"

#include <algorithm>
#include <limits>

#include "orvex/config/adapter_types/types.h"

namespace orvex::config {

const std::vector<const AdapterType*>& AdapterTypes() {
  // The registry: one line per adapter type.
  static const std::vector<const AdapterType*> types{
      &adapter_types::kMock, &adapter_types::kCLI, &adapter_types::kOllama, &adapter_types::kVllm,
      &adapter_types::kOpenAICompat,
  };
  return types;
}

// The comparison is exact: "Ollama" finds nothing here, though AdapterTypeForProvider accepts it.
const AdapterType* FindAdapterType(std::string_view name) {
  for (const AdapterType* t : AdapterTypes()) {
    if (t->name == name) return t;
  }
  return nullptr;
}

// The lists hold lower-case names, hence the normalizing: " VLLM " becomes "vllm" and yields
// kOpenAICompat, since kVllm lists no provider types.
const AdapterType* AdapterTypeForProvider(std::string_view providerType) {
  const std::string s = ToLower(TrimSpace(std::string(providerType)));
  for (const AdapterType* t : AdapterTypes()) {
    if (std::find(t->providerTypes.begin(), t->providerTypes.end(), s) != t->providerTypes.end()) return t;
  }
  return nullptr;
}

// For example, 3000000000 becomes 2147483647.
int32_t ClampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace orvex::config
