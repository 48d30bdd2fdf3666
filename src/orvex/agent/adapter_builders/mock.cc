// The built-in mock adapter: answers on the node itself.
#include "orvex/agent/adapter_builders/builders.h"
#include "orvex/agent/mock_adapter.h"

namespace orvex::agent::adapter_builders {

const AdapterBuilder kMock{
    .type = "mock",
    .category = "mock",
    .member = orvex::AdapterConfig::kMock,
    .memberOptional = true,
    .make = [](const AdapterSpec& spec, const HttpClients&) -> std::shared_ptr<Adapter> {
      return std::make_shared<MockAdapter>(spec);
    },
};

}  // namespace orvex::agent::adapter_builders
