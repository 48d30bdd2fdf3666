/*
 * Pins down how a NodeRecord is compiled into the protobuf NodeConfigPayload: which adapter
 * entries come out, in what order, with what values, and which records are refused with what exact
 * message. Small builders make providers and instances with little more than a name; a test then
 * sets the fields it cares about and passes the record to MustBuild, BuildError or Layout, which
 * reduce the result to a payload, a message or a list of strings. Some tests call
 * providerToAdapterConfig or openAICompatProviderLabel directly, to check one provider without the
 * name checks made across a whole record. The tests share no state, since each builds its own
 * records.
 */
#include "orvex/node/mapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvex::node {
namespace {

using config::NodeProviderConf;

// Only the id and type are set, and the type is stored as written, with its spaces and capitals,
// so that tests can feed in values that still need normalizing. Every other field keeps its
// default; a test that checks one has to set it first.
NodeProviderConf Provider(std::string id, std::string type) {
  NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = std::move(type);
  return p;
}

// Instances are enabled unless the caller says otherwise, because a disabled one is left out of
// the payload and would make most expectations here pass or fail for the wrong reason. The vLLM
// and OpenAI-compatible builders below follow the same rule.
config::OllamaInstanceConf Ollama(std::string name, bool enabled = true) {
  config::OllamaInstanceConf c;
  c.Name = std::move(name);
  c.Enabled = enabled;
  return c;
}

config::VllmInstanceConf Vllm(std::string name, bool enabled = true) {
  config::VllmInstanceConf c;
  c.Name = std::move(name);
  c.Enabled = enabled;
  return c;
}

config::OpenAICompatInstanceConf Compat(std::string name, bool enabled = true) {
  config::OpenAICompatInstanceConf c;
  c.Name = std::move(name);
  c.Enabled = enabled;
  return c;
}

// "type/name" of every compiled adapter, in order.
std::vector<std::string> Layout(const orvex::NodeConfigPayload& payload) {
  std::vector<std::string> out;
  // An adapter without a name leaves a bare slash at the end, so the mock entry reads "mock/" and
  // the shared CLI entry "cli/", while a CLI provider "pz" reads "cli/pz".
  for (const auto& a : payload.adapters()) out.push_back(a.type() + "/" + a.name());
  return out;
}

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions work only in functions
// returning void. After a failure the caller therefore goes on with an empty payload, which is why
// tests assert adapters_size() before they index into the adapters.
orvex::NodeConfigPayload MustBuild(const NodeRecord& rec) {
  auto res = BuildConfigPayload(rec);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().Message());
  return res.ok() ? *res : orvex::NodeConfigPayload();
}

// An unexpected success comes back as "(no error)", so the comparison in the caller fails with a
// readable difference instead of asking a successful result for its error.
std::string BuildError(const NodeRecord& rec) {
  auto res = BuildConfigPayload(rec);
  return res.ok() ? "(no error)" : res.error().Message();
}

TEST(BuildConfigPayloadTest, MockOnlyGivesOneUnnamedMockEntryAndTheConcurrency) {
  NodeRecord rec;
  rec.Adapters.Mock.Enabled = true;
  rec.Runtime.Concurrency = 3;
  auto payload = MustBuild(rec);
  ASSERT_EQ(payload.adapters_size(), 1);
  const auto& a = payload.adapters(0);
  EXPECT_EQ(a.type(), "mock");
  EXPECT_TRUE(a.enabled());
  EXPECT_EQ(a.name(), "");
  // The mock config has nothing in it to compare, but the oneof case still tells an empty mock
  // message that was set from a config that was left out.
  EXPECT_EQ(a.config_case(), orvex::AdapterConfig::kMock);
  EXPECT_FALSE(a.has_settings());
  EXPECT_EQ(a.target(), "");
  ASSERT_TRUE(payload.has_runtime());
  EXPECT_EQ(payload.runtime().concurrency(), 3);
}

// Each source of adapters is present in the record but switched off or of a kind that is not
// compiled, so an empty list shows that being filled in is not enough to be sent. The build still
// succeeds: a node without adapters is a valid configuration.
TEST(BuildConfigPayloadTest, NothingEnabledGivesNoAdapters) {
  NodeRecord rec;
  rec.Adapters.OllamaInstances = {Ollama("off", false)};
  rec.Adapters.CLI.Profiles["p"].Command = "agent";  // profiles of a disabled CLI adapter
  rec.Adapters.Ollama.Enabled = true;                // the legacy single sections are not compiled
  rec.Adapters.Vllm.Enabled = true;
  rec.Adapters.OpenAICompat.Enabled = true;
  auto payload = MustBuild(rec);
  EXPECT_EQ(payload.adapters_size(), 0);
  // The runtime section is written even when the record leaves it at its default. Its presence
  // therefore says nothing about whether a concurrency was configured; here the value is simply 0.
  EXPECT_TRUE(payload.has_runtime());
  EXPECT_EQ(payload.runtime().concurrency(), 0);
}

// The groups come out as mock, providers, Ollama instances, vLLM instances, OpenAI-compatible
// instances, then CLI, although the record is filled in a different order. Inside a group the
// record's own order is kept: "pz" stays before "pa" and "o2" before "o1", which a sort by name
// would turn round. Anything that relies on positions, such as InstancesCarryTheirSettings,
// depends on this.
TEST(BuildConfigPayloadTest, OutputOrderIsFixedWhateverTheRecordOrder) {
  NodeRecord rec;
  rec.Adapters.CLI.Enabled = true;
  rec.Adapters.OpenAICompatInstances = {Compat("c2"), Compat("c1")};
  rec.Adapters.VllmInstances = {Vllm("v1")};
  rec.Adapters.OllamaInstances = {Ollama("o2"), Ollama("o1")};
  rec.Providers = {Provider("pz", "cli"), Provider("pa", "ollama"), Provider("pm", "sglang")};
  rec.Adapters.Mock.Enabled = true;
  EXPECT_EQ(Layout(MustBuild(rec)),
            (std::vector<std::string>{"mock/", "cli/pz", "ollama/pa", "openai_compat/pm", "ollama/o2", "ollama/o1",
                                      "vllm/v1", "openai_compat/c2", "openai_compat/c1", "cli/"}));
}

// A provider with a non-empty Adapter adds no entry and does not reserve its id. If the id were
// still recorded, the instance "shared" would be refused as conflicting with a provider, and the
// CLI adapter would clash with the provider "cli". What remains is one entry for each adapter the
// record itself enables.
TEST(BuildConfigPayloadTest, ProvidersWithAnAdapterReferenceAreSkippedEntirely) {
  NodeRecord rec;
  rec.Adapters.Mock.Enabled = true;
  rec.Adapters.CLI.Enabled = true;
  rec.Adapters.OllamaInstances = {Ollama("shared")};
  auto ref = [](std::string id) {
    auto p = Provider(std::move(id), "no-such-type");
    p.Adapter = "ollama:shared";
    return p;
  };
  // Neither the unsupported type, the repeated id, nor the ids equal to
  // "mock", "cli" or an instance name matter for them.
  rec.Providers = {ref("mock"), ref("mock"), ref("cli"), ref("shared")};
  EXPECT_EQ(Layout(MustBuild(rec)), (std::vector<std::string>{"mock/", "ollama/shared", "cli/"}));
}

// Converts the provider on its own, without a record around it. Each numeric setting has a
// different value, so two fields swapped in the mapping would show up as a mismatch. The type "
// Ollama " also has to lose its spaces and capital before it is recognized.
TEST(BuildConfigPayloadTest, OllamaProviderCarriesItsConnectionSettings) {
  auto p = Provider("llama-box", " Ollama ");
  p.BaseURL = "http://127.0.0.1:11434";
  p.ContextSize = 8192;
  p.Capacity = 2;
  p.MaxQueue = 5;
  p.QueueTimeoutMS = 1500;
  p.RequestTimeoutMS = 60000;
  p.Enabled = false;  // not consulted by the compiler
  p.Endpoint = "ignored";
  auto res = providerToAdapterConfig(p);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->type(), "ollama");
  // True although the provider was disabled above: the compiled entry is marked enabled regardless
  // of that flag, so a caller cannot switch a provider off through it here.
  EXPECT_TRUE(res->enabled());
  EXPECT_EQ(res->name(), "llama-box");
  ASSERT_EQ(res->config_case(), orvex::AdapterConfig::kOllama);
  const auto& o = res->ollama();
  EXPECT_EQ(o.base_url(), "http://127.0.0.1:11434");
  EXPECT_EQ(o.context_size(), 8192);
  EXPECT_EQ(o.capacity(), 2);
  EXPECT_EQ(o.max_queue(), 5);
  EXPECT_EQ(o.queue_timeout_ms(), 1500);
  EXPECT_EQ(o.request_timeout_ms(), 60000);
}

// A provider of type vLLM is compiled to the generic openai_compat config, unlike an entry in
// VllmInstances, which gets the separate vllm config. The address is taken from Endpoint and
// BaseURL is ignored, the reverse of the Ollama case above.
TEST(BuildConfigPayloadTest, OpenAIStyleProviderBecomesOpenAICompat) {
  auto p = Provider("fast", " VLLM ");
  p.Endpoint = "http://gpu:8000/v1";
  p.Headers = {{"Authorization", "Bearer k"}, {"X-Team", "a"}};
  p.Capacity = 4;
  p.MaxQueue = 8;
  p.QueueTimeoutMS = 250;
  p.RequestTimeoutMS = 30000;
  p.BaseURL = "ignored";
  auto res = providerToAdapterConfig(p);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->type(), "openai_compat");
  EXPECT_TRUE(res->enabled());
  EXPECT_EQ(res->name(), "fast");
  ASSERT_EQ(res->config_case(), orvex::AdapterConfig::kOpenaiCompat);
  const auto& o = res->openai_compat();
  // The original type would be lost once the entry is typed openai_compat, so it survives as the
  // provider label, trimmed and lower-cased: " VLLM " gives "vllm".
  EXPECT_EQ(o.provider(), "vllm");
  EXPECT_EQ(o.endpoint(), "http://gpu:8000/v1");
  ASSERT_EQ(o.headers_size(), 2);
  EXPECT_EQ(o.headers().at("Authorization"), "Bearer k");
  EXPECT_EQ(o.headers().at("X-Team"), "a");
  EXPECT_EQ(o.capacity(), 4);
  EXPECT_EQ(o.max_queue(), 8);
  EXPECT_EQ(o.queue_timeout_ms(), 250);
  EXPECT_EQ(o.request_timeout_ms(), 30000);
}

// A CLI provider describes one command, while the CLI config holds a map of profiles. The id is
// used twice to bridge this: as the adapter's name and as the key of the only profile, so a lookup
// by "coder" works on both levels.
TEST(BuildConfigPayloadTest, CLIProviderBecomesASingleProfileNamedByItsId) {
  auto p = Provider("coder", "CLI");
  p.Command = "agent";
  p.Args = {"--json", "-q"};
  p.Env = {"A=1"};
  p.Mode = "chat";
  p.OutputFormat = "stream-json";
  p.ResumeArgs = {"--resume"};
  auto res = providerToAdapterConfig(p);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->type(), "cli");
  EXPECT_EQ(res->name(), "coder");
  ASSERT_EQ(res->config_case(), orvex::AdapterConfig::kCli);
  ASSERT_EQ(res->cli().profiles_size(), 1);
  const auto& prof = res->cli().profiles().at("coder");
  EXPECT_EQ(prof.command(), "agent");
  EXPECT_EQ(std::vector<std::string>(prof.args().begin(), prof.args().end()),
            (std::vector<std::string>{"--json", "-q"}));
  EXPECT_EQ(std::vector<std::string>(prof.env().begin(), prof.env().end()), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(prof.mode(), "chat");
  EXPECT_EQ(prof.output_format(), "stream-json");
  EXPECT_EQ(std::vector<std::string>(prof.resume_args().begin(), prof.resume_args().end()),
            (std::vector<std::string>{"--resume"}));
  // Nothing set on this provider feeds these fields, so they stay at their protobuf defaults. The
  // completion marker has to be absent altogether, not present with empty strings.
  EXPECT_FALSE(prof.persistent());
  EXPECT_FALSE(prof.terminal());
  EXPECT_EQ(prof.response_idle_timeout_ms(), 0);
  EXPECT_FALSE(prof.has_completion_marker());
}

// The label comes from the Provider field with outer whitespace removed; if nothing is left, a
// recognized type is used in normalized form, and otherwise the label is empty. Only the type is
// lower-cased: "SGLang" becomes "sglang", but "  Acme Cloud \t" becomes "Acme Cloud" with its
// capitals and inner space. The generic type "openai_compat" gives no label, since it names no
// particular backend.
TEST(OpenAICompatProviderLabelTest, TrimmedProviderThenKnownTypeThenEmpty) {
  struct Case {
    std::string type, provider, want;
  };
  const Case cases[] = {
      {" VLLM ", "", "vllm"},
      {"SGLang", "", "sglang"},
      {"Lemonade", "", "lemonade"},
      {"vllm-mlx", "", "vllm-mlx"},
      {"openai_api", "", "openai_api"},
      {"Velmora_Claude", "", "velmora_claude"},
      {"velmora_openai", "", "velmora_openai"},
      {"openai_compat", "", ""},
      {"openai_compat", "   ", ""},
      {"vllm", "  Acme Cloud \t", "Acme Cloud"},
      {"openai_compat", "upstream", "upstream"},
      {"custom", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type \"" + c.type + "\" provider \"" + c.provider + "\"");
    auto p = Provider("p", c.type);
    p.Provider = c.provider;
    EXPECT_EQ(openAICompatProviderLabel(p), c.want);
    // Where the type compiles to openai_compat, the same label must also arrive in the finished
    // entry. The condition leaves out rows such as "custom", whose conversion fails and so has no
    // message to look into.
    if (config::NormalizeProviderType(c.type) == "openai_compat") {
      auto res = providerToAdapterConfig(p);
      ASSERT_TRUE(res.ok());
      EXPECT_EQ(res->openai_compat().provider(), c.want);
    }
  }
}

// The message quotes the id and type from the provider, not their normalized forms, so " Custom "
// keeps its spaces and capital. Special characters are escaped inside the quotes: the id q" is
// shown as q\" and a tab as \t. The wanted texts are raw strings, so their backslashes are literal
// characters of the message.
TEST(BuildConfigPayloadTest, UnsupportedProviderTypeNamesIdAndTypeAsWritten) {
  struct Case {
    std::string id, type, want;
  };
  const Case cases[] = {
      {"p1", " Custom ", R"(provider "p1": unsupported type " Custom " for provider-first compile)"},
      {"m", "mock", R"(provider "m": unsupported type "mock" for provider-first compile)"},
      {"e", "", R"(provider "e": unsupported type "" for provider-first compile)"},
      {"q\"", "v\tllm", R"(provider "q\"": unsupported type "v\tllm" for provider-first compile)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = Provider(c.id, c.type);
    auto direct = providerToAdapterConfig(p);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().Message(), c.want);
    // The same check as the record-level validation.
    ASSERT_FALSE(p.Validate().ok());
    EXPECT_EQ(p.Validate().error().Message(), c.want);

    // The bad provider comes second, behind one that compiles. The build must then fail as a
    // whole, with no partial payload, and with the same text as the direct conversion, without a
    // prefix.
    NodeRecord rec;
    rec.Adapters.Mock.Enabled = true;
    rec.Providers = {Provider("ok", "ollama"), p};
    EXPECT_EQ(BuildError(rec), c.want);
  }
}

// Each row is a complete record with the exact message it must cause. Provider ids must be unique
// among themselves and must differ from the instance names of every kind, as well as from "mock"
// and "cli" while those adapters are enabled. Instance names must be unique only within their
// kind. When one record breaks several rules, the wanted message also fixes which check comes
// first.
TEST(BuildConfigPayloadTest, CollidingNamesAreRejected) {
  struct Case {
    std::string name;
    NodeRecord rec;
    std::string want;
  };
  std::vector<Case> cases;
  {
    NodeRecord r;
    r.Adapters.Mock.Enabled = true;
    r.Providers = {Provider("mock", "ollama")};
    cases.push_back({"provider named mock", r, R"(provider id "mock" conflicts with explicit mock adapter instance key)"});
  }
  {
    NodeRecord r;
    r.Adapters.Mock.Enabled = true;
    r.Providers = {Provider("mock", "unsupported")};  // the conflict is found before the type
    cases.push_back({"mock before type", r, R"(provider id "mock" conflicts with explicit mock adapter instance key)"});
  }
  {
    NodeRecord r;
    // The second provider is wrong in two ways, repeated id and unsupported type. The duplicate is
    // reported, so the id is checked before the type is looked at.
    r.Providers = {Provider("dup", "ollama"), Provider("dup", "unsupported")};
    cases.push_back({"duplicate provider", r, R"(duplicate provider id "dup")"});
  }
  {
    NodeRecord r;
    r.Adapters.OllamaInstances = {Ollama("o"), Ollama("o")};
    cases.push_back({"duplicate ollama", r, R"(duplicate ollama instance name "o")"});
  }
  {
    NodeRecord r;
    // The provider is a CLI one and the instance an Ollama one, yet they clash: a provider id is
    // compared with instance names whatever the provider's type.
    r.Providers = {Provider("x", "cli")};
    r.Adapters.OllamaInstances = {Ollama("x")};
    cases.push_back({"ollama vs provider", r, R"(ollama adapter instance key "x" conflicts with provider id)"});
  }
  {
    NodeRecord r;
    // The repeated name is not next to its first use, so a check that compared only neighbours
    // would miss it.
    r.Adapters.VllmInstances = {Vllm("v"), Vllm("w"), Vllm("v")};
    cases.push_back({"duplicate vllm", r, R"(duplicate vllm instance name "v")"});
  }
  {
    NodeRecord r;
    r.Providers = {Provider("v", "vllm")};
    r.Adapters.VllmInstances = {Vllm("v")};
    cases.push_back({"vllm vs provider", r, R"(vllm adapter instance key "v" conflicts with provider id)"});
  }
  {
    NodeRecord r;
    r.Adapters.OpenAICompatInstances = {Compat("c"), Compat("c")};
    cases.push_back({"duplicate openai_compat", r, R"(duplicate openai_compat instance name "c")"});
  }
  {
    NodeRecord r;
    r.Providers = {Provider("c", "ollama")};
    r.Adapters.OpenAICompatInstances = {Compat("c")};
    cases.push_back(
        {"openai_compat vs provider", r, R"(openai_compat adapter instance key "c" conflicts with provider id)"});
  }
  {
    NodeRecord r;
    r.Adapters.CLI.Enabled = true;
    r.Providers = {Provider("cli", "cli")};
    cases.push_back({"cli vs provider", r, R"(cli adapter instance key "cli" conflicts with provider id)"});
  }
  {
    NodeRecord r;  // the first error in compile order wins
    r.Providers = {Provider("a", "ollama"), Provider("a", "ollama")};
    r.Adapters.OllamaInstances = {Ollama("o"), Ollama("o")};
    cases.push_back({"first error wins", r, R"(duplicate provider id "a")"});
  }
  {
    NodeRecord r;
    // Providers are compiled before instances, so the clash is noticed at the instance and worded
    // from its side, even though this record sets the instance first. The quote inside the name
    // must come out escaped.
    r.Adapters.OllamaInstances = {Ollama("sp ace\"")};
    r.Providers = {Provider("sp ace\"", "ollama")};
    cases.push_back({"quoted name", r, R"(ollama adapter instance key "sp ace\"" conflicts with provider id)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildError(c.rec), c.want);
  }
}

// The counterpart of CollidingNamesAreRejected: each name comes close to one of its clashes but
// must be accepted. One check that is too strict would make the whole build fail, so the layout
// below covers all these cases at once.
TEST(BuildConfigPayloadTest, NamesThatDoNotCollide) {
  NodeRecord rec;
  // A disabled instance is skipped without any check.
  rec.Adapters.OllamaInstances = {Ollama("same"), Ollama("same", false), Ollama("p-off", false)};
  // Instances of different kinds may share a name.
  rec.Adapters.VllmInstances = {Vllm("same")};
  // Together with the two lines above, "same" is now the name of an enabled instance in three
  // kinds, which is allowed because duplicates are looked for per kind.
  rec.Adapters.OpenAICompatInstances = {Compat("same")};
  // Provider ids are compared with the bare instance name, not its key.
  rec.Providers = {Provider("ollama:same", "ollama"), Provider("p-off", "ollama")};
  // Without the CLI and mock adapters, "cli" and "mock" are ordinary ids.
  rec.Providers.push_back(Provider("cli", "cli"));
  rec.Providers.push_back(Provider("mock", "vllm"));
  // The provider "mock" of type vllm appears as openai_compat/mock, while the vLLM instance stays
  // vllm/same. The disabled "p-off" instance has left no trace, so the provider may use that id.
  EXPECT_EQ(Layout(MustBuild(rec)),
            (std::vector<std::string>{"ollama/ollama:same", "ollama/p-off", "cli/cli", "openai_compat/mock",
                                      "ollama/same", "vllm/same", "openai_compat/same"}));
}

// The limits are numbered 1 to 12 across the three instances, each used once, so a value copied
// from the wrong field or the wrong instance cannot match by accident.
TEST(BuildConfigPayloadTest, InstancesCarryTheirSettings) {
  NodeRecord rec;
  auto o = Ollama("o");
  o.BaseURL = "http://o:11434";
  o.ContextSize = 4096;
  o.Capacity = 1;
  o.MaxQueue = 2;
  o.QueueTimeoutMS = 3;
  o.RequestTimeoutMS = 4;
  auto v = Vllm("v");
  v.Endpoint = "http://v:8000";
  v.Capacity = 5;
  v.MaxQueue = 6;
  v.QueueTimeoutMS = 7;
  v.RequestTimeoutMS = 8;
  auto c = Compat("c");
  // Unlike a provider's label, this one is not trimmed or replaced by a type; the spaces have to
  // be found again in the payload.
  c.Provider = "  Upstream ";  // instances carry the label as written
  c.Endpoint = "http://c/v1";
  c.Headers = {{"X-Key", "v"}};
  c.Capacity = 9;
  c.MaxQueue = 10;
  c.QueueTimeoutMS = 11;
  c.RequestTimeoutMS = 12;
  rec.Adapters.OllamaInstances = {o};
  rec.Adapters.VllmInstances = {v};
  rec.Adapters.OpenAICompatInstances = {c};
  auto payload = MustBuild(rec);
  ASSERT_EQ(payload.adapters_size(), 3);

  // The positions 0, 1 and 2 used from here on rest on the fixed order Ollama, vLLM,
  // OpenAI-compatible, not on the order of the assignments above.
  const auto& ao = payload.adapters(0);
  EXPECT_TRUE(ao.enabled());
  ASSERT_EQ(ao.config_case(), orvex::AdapterConfig::kOllama);
  EXPECT_EQ(ao.ollama().base_url(), "http://o:11434");
  EXPECT_EQ(ao.ollama().context_size(), 4096);
  EXPECT_EQ(ao.ollama().capacity(), 1);
  EXPECT_EQ(ao.ollama().max_queue(), 2);
  EXPECT_EQ(ao.ollama().queue_timeout_ms(), 3);
  EXPECT_EQ(ao.ollama().request_timeout_ms(), 4);

  const auto& av = payload.adapters(1);
  EXPECT_TRUE(av.enabled());
  ASSERT_EQ(av.config_case(), orvex::AdapterConfig::kVllm);
  EXPECT_EQ(av.vllm().endpoint(), "http://v:8000");
  EXPECT_EQ(av.vllm().capacity(), 5);
  EXPECT_EQ(av.vllm().max_queue(), 6);
  EXPECT_EQ(av.vllm().queue_timeout_ms(), 7);
  EXPECT_EQ(av.vllm().request_timeout_ms(), 8);

  const auto& ac = payload.adapters(2);
  EXPECT_TRUE(ac.enabled());
  ASSERT_EQ(ac.config_case(), orvex::AdapterConfig::kOpenaiCompat);
  EXPECT_EQ(ac.openai_compat().provider(), "  Upstream ");
  EXPECT_EQ(ac.openai_compat().endpoint(), "http://c/v1");
  EXPECT_EQ(ac.openai_compat().headers().at("X-Key"), "v");
  EXPECT_EQ(ac.openai_compat().capacity(), 9);
  EXPECT_EQ(ac.openai_compat().max_queue(), 10);
  EXPECT_EQ(ac.openai_compat().queue_timeout_ms(), 11);
  EXPECT_EQ(ac.openai_compat().request_timeout_ms(), 12);
}

// Profiles travel inside one unnamed CLI entry, keyed by their names, instead of one entry each.
// The three profiles cover a completion marker with both parts, with only a regex, and none.
TEST(BuildConfigPayloadTest, CLIProfilesAndCompletionMarkers) {
  NodeRecord rec;
  rec.Adapters.CLI.Enabled = true;
  config::CLIProfileConf full;
  full.Command = "agent";
  full.Args = {"-p"};
  full.Env = {"HOME=/tmp"};
  full.Persistent = true;
  full.Terminal = true;
  full.ResponseIdleTimeoutMS = 1000;
  full.StartupIdleTimeoutMS = 2000;
  full.OutputFormat = "text";
  full.CompletionMarker = {"DONE", "^done$"};
  full.Mode = "batch";
  full.ResumeArgs = {"--continue"};
  config::CLIProfileConf regexOnly;
  // After C++ unescaping the pattern is \$ $, a literal dollar sign and a space at the end, like a
  // shell prompt. The backslash must reach the payload unchanged.
  regexOnly.CompletionMarker.Regex = "\\$ $";
  rec.Adapters.CLI.Profiles = {{"full", full}, {"regex", regexOnly}, {"bare", config::CLIProfileConf{}}};

  auto payload = MustBuild(rec);
  ASSERT_EQ(payload.adapters_size(), 1);
  const auto& a = payload.adapters(0);
  EXPECT_EQ(a.type(), "cli");
  EXPECT_EQ(a.name(), "");
  EXPECT_TRUE(a.enabled());
  const auto& profiles = a.cli().profiles();
  ASSERT_EQ(profiles.size(), 3u);

  const auto& f = profiles.at("full");
  EXPECT_EQ(f.command(), "agent");
  EXPECT_EQ(f.args(0), "-p");
  EXPECT_EQ(f.env(0), "HOME=/tmp");
  EXPECT_TRUE(f.persistent());
  EXPECT_TRUE(f.terminal());
  EXPECT_EQ(f.response_idle_timeout_ms(), 1000);
  EXPECT_EQ(f.startup_idle_timeout_ms(), 2000);
  EXPECT_EQ(f.output_format(), "text");
  ASSERT_TRUE(f.has_completion_marker());
  EXPECT_EQ(f.completion_marker().line(), "DONE");
  EXPECT_EQ(f.completion_marker().regex(), "^done$");
  EXPECT_EQ(f.mode(), "batch");
  EXPECT_EQ(f.resume_args(0), "--continue");

  // A regex alone is enough for the marker to be sent, with the line part left empty. When both
  // parts are empty, as in "bare", the marker is left out.
  ASSERT_TRUE(profiles.at("regex").has_completion_marker());
  EXPECT_EQ(profiles.at("regex").completion_marker().line(), "");
  EXPECT_EQ(profiles.at("regex").completion_marker().regex(), "\\$ $");
  EXPECT_FALSE(profiles.at("bare").has_completion_marker());

  // An enabled CLI adapter without profiles is still sent.
  rec.Adapters.CLI.Profiles.clear();
  auto empty = MustBuild(rec);
  ASSERT_EQ(empty.adapters_size(), 1);
  EXPECT_EQ(empty.adapters(0).config_case(), orvex::AdapterConfig::kCli);
  EXPECT_EQ(empty.adapters(0).cli().profiles_size(), 0);
}

// A payload must not follow later edits of the record it came from. The record is changed after
// the build in two ways, an overwritten header and an added one, because a check of the value
// alone would miss a new key.
TEST(BuildConfigPayloadTest, PayloadIsACopyOfTheRecord) {
  NodeRecord rec;
  auto p = Provider("p", "openai_compat");
  p.Headers = {{"H", "1"}};
  rec.Providers = {p};
  auto payload = MustBuild(rec);
  rec.Providers[0].Headers["H"] = "2";
  rec.Providers[0].Headers["New"] = "x";
  ASSERT_EQ(payload.adapters_size(), 1);
  EXPECT_EQ(payload.adapters(0).openai_compat().headers().at("H"), "1");
  EXPECT_EQ(payload.adapters(0).openai_compat().headers_size(), 1);

  // The payload survives the wire unchanged (field 10 sits between 7 and 8).
  orvex::NodeConfigPayload parsed;
  // Serializing and parsing again shows that the oneof choice, the name and the header map come
  // through the wire format, not just that the object in memory looks right.
  ASSERT_TRUE(parsed.ParseFromString(payload.SerializeAsString()));
  EXPECT_EQ(parsed.adapters(0).config_case(), orvex::AdapterConfig::kOpenaiCompat);
  EXPECT_EQ(parsed.adapters(0).name(), "p");
  EXPECT_EQ(parsed.adapters(0).openai_compat().headers().at("H"), "1");
}

// Record integers have 64 bits and payload integers 32, so values outside the range must end at
// the nearest limit. A plain cast would keep only the low 32 bits, and 2^40 has none of them set:
// the concurrency would become 0 instead of 2147483647, and the capacity of -2^40 would also
// become 0 instead of the minimum.
TEST(BuildConfigPayloadTest, IntegersBeyondThirtyTwoBitsAreClampedNotWrapped) {
  constexpr int64_t kHuge = int64_t{1} << 40;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  NodeRecord rec;
  rec.Runtime.Concurrency = kHuge;
  auto p = Provider("p", "ollama");
  p.RequestTimeoutMS = kHuge + 5;  // would wrap to 5
  p.Capacity = -kHuge;
  // Exactly the largest value that fits, so it must pass through unchanged; this guards the edge
  // of the range check.
  p.ContextSize = kMax;
  rec.Providers = {p};
  auto inst = Vllm("v");
  // Wrapping would give 3000000000 - 4294967296 = -1294967296, a negative timeout. Clamping gives
  // 2147483647.
  inst.QueueTimeoutMS = int64_t{3'000'000'000};  // would wrap to a negative value
  rec.Adapters.VllmInstances = {inst};
  auto payload = MustBuild(rec);
  EXPECT_EQ(payload.runtime().concurrency(), kMax);
  ASSERT_EQ(payload.adapters_size(), 2);
  EXPECT_EQ(payload.adapters(0).ollama().request_timeout_ms(), kMax);
  EXPECT_EQ(payload.adapters(0).ollama().capacity(), kMin);
  EXPECT_EQ(payload.adapters(0).ollama().context_size(), kMax);
  EXPECT_EQ(payload.adapters(1).vllm().queue_timeout_ms(), kMax);
}

}  // namespace
}  // namespace orvex::node
