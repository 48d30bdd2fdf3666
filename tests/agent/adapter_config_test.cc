/*
 * Checks how the agent turns a payload into adapter specs: the edge's and the agent's type tables
 * must name the same types, and a faulty adapter must be refused with its own message without
 * costing the others. The tests walk the tables or fill protobuf messages by hand, pass them to
 * CompilePayload and compare the accepted and refused lists.
 */
#include "orvex/agent/adapter_config.h"

#include <gtest/gtest.h>

#include <set>

#include "orvex/agent/adapter_builder.h"
#include "orvex/config/adapter_type.h"

namespace orvex::agent {
namespace {

// Leaves the type-specific message unset, so each case adds the part it wants to test.
orvex::AdapterConfig Typed(const std::string& type, const std::string& name) {
  orvex::AdapterConfig a;
  a.set_type(type);
  a.set_name(name);
  a.set_enabled(true);
  return a;
}

// A type the edge compiles into payloads that the agent cannot build (or the
// other way round) would be refused on every node.
TEST(AdapterBuilders, EveryEdgeAdapterTypeHasABuilderAndNoMore) {
  std::set<std::string_view> edge, agent;
  for (const config::AdapterType* t : config::AdapterTypes()) edge.insert(t->name);
  for (const AdapterBuilder* b : AdapterBuilders()) {
    agent.insert(b->type);
    EXPECT_NE(b->make, nullptr) << b->type;
    // Comparing pointers also catches two builders for one type, which the set would merge unseen:
    // a lookup can return only one of them.
    EXPECT_EQ(FindAdapterBuilder(b->type), b);
  }
  EXPECT_EQ(edge, agent);
}

TEST(CompilePayload, BadAdaptersAreRefusedOneByOneAndTheOthersKept) {
  orvex::NodeConfigPayload p;
  p.mutable_runtime()->set_concurrency(3);
  auto mock = Typed("mock", "");
  mock.mutable_mock();
  *p.add_adapters() = mock;  // kept, key "mock"

  auto unknown = Typed("quantum", "q");
  *p.add_adapters() = unknown;

  auto mismatch = Typed("ollama", "o1");
  // The type says ollama but the vllm part is the one set, so the two disagree.
  mismatch.mutable_vllm()->set_endpoint("http://h");
  *p.add_adapters() = mismatch;

  auto noUrl = Typed("vllm", "v0");
  // Selects the vllm part but leaves its endpoint empty, which differs from not setting the part
  // at all.
  noUrl.mutable_vllm();
  *p.add_adapters() = noUrl;

  auto badUrl = Typed("openai_compat", "oc");
  badUrl.mutable_openai_compat()->set_endpoint("file:///etc/passwd");
  *p.add_adapters() = badUrl;

  auto good = Typed("vllm", "v1");
  good.mutable_vllm()->set_endpoint("http://127.0.0.1:8000/v1");
  good.mutable_vllm()->set_capacity(2);
  good.mutable_vllm()->set_max_queue(5);
  good.mutable_vllm()->set_queue_timeout_ms(700);
  *p.add_adapters() = good;

  // An exact copy of an accepted adapter, so the repeated key v1 is the sole reason to refuse it.
  auto dup = good;
  *p.add_adapters() = dup;

  auto badSetting = Typed("mock", "m2");
  (*badSetting.mutable_settings()->mutable_fields())["word_delay_ms"].set_string_value("fast");
  *p.add_adapters() = badSetting;

  // Indexing the profile map below is enough to create profile p, with an empty command.
  auto cliNoCommand = Typed("cli", "c1");
  (*cliNoCommand.mutable_cli()->mutable_profiles())["p"];
  *p.add_adapters() = cliNoCommand;

  auto cliBadRegex = Typed("cli", "c2");
  auto& prof = (*cliBadRegex.mutable_cli()->mutable_profiles())["p"];
  prof.set_command("/bin/true");
  // An unclosed group is not a valid regex; the command is set so that this is the error reported.
  prof.mutable_completion_marker()->set_regex("(");
  *p.add_adapters() = cliBadRegex;

  auto out = CompilePayload(p);
  EXPECT_EQ(out.concurrency, 3);
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(out.adapters.size(), 2u);
  EXPECT_EQ(out.adapters[0].key, "mock");
  EXPECT_EQ(out.adapters[0].capacity, 3);  // no capacity of its own: the node's concurrency
  EXPECT_EQ(out.adapters[1].key, "v1");
  EXPECT_EQ(out.adapters[1].capacity, 2);
  EXPECT_EQ(out.adapters[1].maxQueue, 5);
  EXPECT_EQ(out.adapters[1].queueTimeout.count(), 700);
  EXPECT_EQ(out.adapters[1].baseUrl, "http://127.0.0.1:8000/v1");

  // Refusals are compared as a list, so their order must follow the payload's.
  std::vector<std::string> errors;
  for (const auto& r : out.refused) errors.push_back(r.error);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "adapter \"q\": unknown adapter type \"quantum\"",
                        "adapter \"o1\": type \"ollama\" does not match its configuration",
                        "adapter \"v0\": endpoint is empty",
                        "adapter \"oc\": endpoint \"file:///etc/passwd\" is not an http(s) URL",
                        "adapter \"v1\": duplicate adapter key",
                        "adapter \"m2\": setting \"word_delay_ms\" must be a number",
                        "adapter \"c1\": profile \"p\": command is empty",
                        "adapter \"c2\": profile \"p\": bad completion regex \"(\"",
                    }));
}

TEST(CompilePayload, DefaultsApplyWhenNothingIsStated) {
  orvex::NodeConfigPayload p;  // concurrency 0 counts as 1
  auto o = Typed("ollama", "");
  o.mutable_ollama()->set_base_url("http://127.0.0.1:11434");
  *p.add_adapters() = o;
  auto out = CompilePayload(p);
  ASSERT_EQ(out.adapters.size(), 1u);
  // Without a name, the type serves as the key.
  EXPECT_EQ(out.adapters[0].key, "ollama");
  EXPECT_EQ(out.adapters[0].capacity, 1);
  EXPECT_EQ(out.adapters[0].maxQueue, 16);
  EXPECT_EQ(out.adapters[0].queueTimeout.count(), 30000);
}

}  // namespace
}  // namespace orvex::agent
