// The built-in mock adapter: answers runs on the node itself (adapters.mock).
#include "orvex/config/adapter_types/types.h"

namespace orvex::config::adapter_types {

const AdapterType kMock{
    .name = "mock",
    .kind = AdapterKind::kRun,
    .providerTypes = {},
    .keys = {{"enabled"}},
};

}  // namespace orvex::config::adapter_types
