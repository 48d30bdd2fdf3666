/*
 * Checks how a run request becomes an ordered list of node and provider slots that could take it,
 * together with a queue policy. Most tests fill a fixture with stored records, a live registry and
 * a catalog, then call the resolver in provider-pool mode or in adapter mode. The fixture rebuilds
 * its store and catalog snapshot for every resolution, while the registry is one shared object, so
 * nodes must be set up before the call that should see them. Table tests then exercise the smaller
 * rule functions on their own. The last tests go through the service to show what it copies from
 * its caller and what it looks up again on each call.
 */
#include "orvex/dispatch/provider_resolution.h"

#include <gtest/gtest.h>

#include <map>

#include "orvex/dispatch/service.h"
#include "orvex/events/bus.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;

// The defaults (health "available", capacity 2) describe a provider that qualifies, so a test
// changes just the field it is about. Enabled is left alone here; a provider with it unset still
// qualifies, and it takes an explicit false to switch one off.
config::NodeProviderConf Provider(std::string id, std::string type, std::string adapter, std::vector<std::string> models,
                                  int64_t capacity = 2) {
  config::NodeProviderConf p;
  p.ID = std::move(id);
  p.Type = std::move(type);
  p.Adapter = std::move(adapter);
  p.Models = std::move(models);
  p.Health = "available";
  p.Capacity = capacity;
  return p;
}

// Capacity 0 means that the instance states none, and resolution then falls back to the node's
// concurrency. MaxQueue and QueueTimeoutMS are deliberately left unset, because the policy tests
// depend on unset being different from a stated 0.
config::VllmInstanceConf Vllm(std::string name, bool enabled, int64_t capacity = 0) {
  config::VllmInstanceConf i;
  i.Name = std::move(name);
  i.Enabled = enabled;
  i.Capacity = capacity;
  return i;
}

config::OllamaInstanceConf Ollama(std::string name, bool enabled, int64_t capacity = 0) {
  config::OllamaInstanceConf i;
  i.Name = std::move(name);
  i.Enabled = enabled;
  i.Capacity = capacity;
  return i;
}

config::OpenAICompatInstanceConf OpenAI(std::string name, bool enabled, int64_t capacity = 0) {
  config::OpenAICompatInstanceConf i;
  i.Name = std::move(name);
  i.Enabled = enabled;
  i.Capacity = capacity;
  return i;
}

// Connected nodes with their stored records, a catalog, and resolution over
// them.
class ResolutionTest : public ::testing::Test {
 protected:
  // Finds or creates the record, so repeated calls with one id edit the same record. The connected
  // argument matters on the first call alone; a later call neither registers nor unregisters the
  // node. The returned reference stays valid when more nodes are added, since the map holds
  // pointers to the records.
  node::NodeRecord& Node(const std::string& id, bool connected = true) {
    auto& rec = records_[id];
    // operator[] has just inserted a null pointer if the id is new, and that null marks the first
    // use.
    if (!rec) {
      rec = std::make_shared<node::NodeRecord>();
      rec->ID = id;
      if (connected) registry_->Register(std::make_shared<node::NodeEntry>(id, ""));
    }
    return *rec;
  }

  // Extends an existing entry for the model or appends a new one, so calls for "m" with "vl" and
  // then "ol" leave one entry with two providers. A repeated provider id overwrites its served
  // name. This helper therefore never creates a duplicate model id.
  void Serve(const std::string& model, const std::string& providerID, const std::string& served) {
    for (auto& e : catalog_) {
      if (e.ID == model) {
        (*e.Providers)[providerID] = served;
        return;
      }
    }
    config::ModelCatalogEntry e;
    e.ID = model;
    // Providers is optional and starts out absent, so it has to be created before it is
    // dereferenced.
    e.Providers.emplace();
    (*e.Providers)[providerID] = served;
    catalog_.push_back(e);
  }

  // Takes a snapshot: the catalog is copied into a const vector, so a later Serve() does not
  // change a config that was already built. The pool policy stays at its default.
  runtimeConfig Config() {
    runtimeConfig cfg;
    cfg.store = node::NewNodeStore();
    for (const auto& [id, rec] : records_) cfg.store->Add(rec);
    cfg.catalog = std::make_shared<const std::vector<config::ModelCatalogEntry>>(catalog_);
    return cfg;
  }

  base::Result<resolvedCandidates> Pool(const std::string& model) {
    SubmitRunRequest req;
    req.ProviderPool = true;
    req.ModelGroupKey = model;
    return resolveQueueCandidates(req, *registry_, Config());
  }

  // An empty nodeRef asks for any connected node that supports the adapter; a non-empty one
  // restricts resolution to that node.
  base::Result<resolvedCandidates> NodeMode(const std::string& nodeRef, const std::string& adapter,
                                            const std::string& target = "") {
    SubmitRunRequest req;
    req.NodeRef = nodeRef;
    req.Adapter = adapter;
    req.Target = target;
    return resolveQueueCandidates(req, *registry_, Config());
  }

  // Joins node and provider id, as in "n0/vl", and keeps candidate order, so comparing the result
  // checks the order as well as the membership.
  static std::vector<std::string> ProviderIDs(const resolvedCandidates& r) {
    std::vector<std::string> out;
    for (const auto& c : r.candidates) out.push_back(c.nodeID() + "/" + c.providerID);
    return out;
  }

  // Holds the connected nodes, separately from the stored records. Tests let the two disagree on
  // purpose, with a record that has no connection or a connection that has no record.
  std::shared_ptr<node::Registry> registry_ = node::NewRegistry();
  std::map<std::string, std::shared_ptr<node::NodeRecord>> records_;
  std::vector<config::ModelCatalogEntry> catalog_;
};

// ---------------------------------------------------------------------------
// Provider-pool mode

TEST_F(ResolutionTest, PoolCandidateCarriesAdapterServedModelAndPath) {
  Node("n1").Adapters.VllmInstances = {Vllm("A", true)};
  // The served name "M" is second in the model list, so a match must search the whole list. It is
  // also different from the catalog name "model-x", which shows that the candidate carries the
  // provider's own name for the model.
  Node("n1").Providers = {Provider("P", "vllm", "A", {"other", "M"})};
  Node("n1").Providers[0].LongContextCapacity = 1;
  Serve("model-x", "P", "M");
  auto r = Pool("model-x");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->candidates.size(), 1u);
  const candidateNode& c = r->candidates[0];
  EXPECT_EQ(c.nodeID(), "n1");
  EXPECT_EQ(c.providerID, "P");
  EXPECT_EQ(c.adapter, "A");
  EXPECT_EQ(c.servedTarget, "M");
  EXPECT_EQ(c.providerType, "vllm");
  EXPECT_EQ(c.executionPath, kExecutionPathProviderTunnel);
  EXPECT_EQ(c.capacity, 2);
  EXPECT_EQ(c.longContextCapacity, 1);
  // Resolution grants nothing, so the lease id is still 0. The slot key joins node id and provider
  // id with a colon; without a provider it is the node id alone.
  EXPECT_EQ(c.leaseID, 0u);
  EXPECT_EQ(c.slotKey(), "n1:P");
  EXPECT_EQ(r->policy, groupPolicy{});  // the caller brings the pool policy
}

// Four nodes fail for four reasons: a names a disabled instance, b uses a type name with two
// enabled instances, c uses a type name with none enabled, and d names nothing that exists. Pool
// mode is stricter here than adapter mode, where an unknown key is accepted.
TEST_F(ResolutionTest, PoolAdapterMustNameExactlyOneEnabledAdapter) {
  Node("a").Adapters.VllmInstances = {Vllm("off", false)};
  Node("a").Providers = {Provider("Pa", "vllm", "off", {"M"})};
  Node("b").Adapters.OpenAICompatInstances = {OpenAI("o1", true), OpenAI("o2", true)};
  Node("b").Providers = {Provider("Pb", "openai_compat", "openai_compat", {"M"})};
  Node("c").Adapters.OllamaInstances = {Ollama("only", false)};
  Node("c").Providers = {Provider("Pc", "ollama", "ollama", {"M"})};
  Node("d").Providers = {Provider("Pd", "vllm", "no-such-adapter", {"M"})};
  Node("e").Adapters.VllmInstances = {Vllm("on", true)};
  Node("e").Providers = {Provider("Pe", "vllm", " on ", {"M"})};  // trimmed
  for (const char* p : {"Pa", "Pb", "Pc", "Pd", "Pe"}) Serve("model", p, "M");
  auto r = Pool("model");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ProviderIDs(*r), std::vector<std::string>{"e/Pe"});
  EXPECT_EQ(r->candidates[0].adapter, "on");
}

TEST_F(ResolutionTest, PoolSkipsProvidersThatCannotServe) {
  auto& n = Node("n");
  n.Providers = {
      Provider("down", "ollama", "", {"M"}),  Provider("nomodel", "ollama", "", {"X"}),
      Provider("zero", "ollama", "", {"M"}, 0), Provider("negative", "ollama", "", {"M"}, -1),
      Provider("off", "ollama", "", {"M"}),   Provider("two", "ollama", "", {"X", "M"}),
      Provider("healthy", "ollama", "", {"M"}), Provider("blank", "ollama", "", {"M"}),
      Provider("uncatalogued", "ollama", "", {"M"}),
  };
  // These edits address providers by position in the list above: 0 is "down", 4 is "off", 6 is
  // "healthy" and 7 is "blank". Inserting a provider in the middle would shift them onto the wrong
  // ones.
  n.Providers[0].Health = "unavailable";
  n.Providers[4].Enabled = false;
  n.Providers[6].Health = "  Healthy ";
  n.Providers[7].Health = "";
  // "uncatalogued" is left out on purpose. It would qualify in every other respect, so its absence
  // from the result shows that the catalog must name the provider.
  for (const char* p : {"down", "nomodel", "zero", "negative", "off", "two", "healthy", "blank"}) Serve("m", p, "M");
  auto r = Pool("m");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ProviderIDs(*r), (std::vector<std::string>{"n/two", "n/healthy"}));
  EXPECT_EQ(r->policy.maxQueue, 0);
}

TEST_F(ResolutionTest, PoolCandidatesFollowNodeAndProviderOrderWithTheirOwnFields) {
  Node("n0").Providers = {Provider("vl", "vllm", "", {"m-vl"}), Provider("ol", "ollama", "", {"m-ol"}),
                          Provider("cl", "cli", "", {"m-cl"}), Provider("oa", "openai_api", "", {"m-oa"})};
  // Priority is carried along but does not sort the candidates: "vl" with 3 stays ahead of "ol"
  // with 10 because it comes first in the record.
  Node("n0").Providers[0].Priority = 3;
  Node("n0").Providers[1].Priority = 10;
  Node("n1").Providers = {Provider("other", "sglang", "", {"m-other"})};
  Serve("m", "vl", "m-vl");
  Serve("m", "ol", "m-ol");
  Serve("m", "cl", "m-cl");
  Serve("m", "oa", "m-oa");
  Serve("m", "other", "m-other");
  auto r = Pool("m");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(ProviderIDs(*r), (std::vector<std::string>{"n0/vl", "n0/ol", "n0/cl", "n0/oa", "n1/other"}));
  struct Want {
    std::string served, path, adapter;
    int64_t priority;
  } want[] = {{"m-vl", kExecutionPathProviderTunnel, "vl", 3},
              {"m-ol", kExecutionPathNormalized, "ol", 10},
              {"m-cl", kExecutionPathNormalized, "cl", 0},
              {"m-oa", kExecutionPathProviderTunnel, "oa", 0},
              {"m-other", kExecutionPathProviderTunnel, "other", 0}};
  // The expected list of five was asserted above, so i stays within the five rows of want.
  for (size_t i = 0; i < r->candidates.size(); ++i) {
    SCOPED_TRACE(r->candidates[i].providerID);
    EXPECT_EQ(r->candidates[i].servedTarget, want[i].served);
    EXPECT_EQ(r->candidates[i].executionPath, want[i].path);
    EXPECT_EQ(r->candidates[i].adapter, want[i].adapter);  // no adapter: the provider's id
    EXPECT_EQ(r->candidates[i].priority, want[i].priority);
  }
}

TEST_F(ResolutionTest, PoolErrors) {
  // The catalog is consulted before the nodes: nothing is connected yet, but an unknown model is
  // still what gets reported.
  EXPECT_EQ(Pool("missing").error().Message(), "provider pool model \"missing\" not found in catalog");
  Serve("m", "P", "M");
  EXPECT_EQ(Pool("m").error().Message(), "no nodes connected");
  Node("n").Providers = {Provider("P", "ollama", "", {"other"})};
  Node("stored-only", false).Providers = {Provider("P", "ollama", "", {"M"})};  // not connected
  // Now nodes are connected but none qualifies: "n" lists another model, "stored-only" has no
  // connection, and "unstored" has no record. The message changes accordingly from no nodes to no
  // supporting nodes.
  registry_->Register(std::make_shared<node::NodeEntry>("unstored", ""));
  EXPECT_EQ(Pool("m").error().Message(), "no connected nodes support provider pool model \"m\"");

  // Without a store, or with a catalog entry without providers, nothing qualifies.
  SubmitRunRequest req;
  req.ProviderPool = true;
  req.ModelGroupKey = "m";
  runtimeConfig cfg = Config();
  cfg.store = nullptr;
  EXPECT_FALSE(resolveQueueCandidates(req, *registry_, cfg).ok());
  cfg = Config();
  // The snapshot's catalog is const, so the entry is edited in a copy and passed straight to the
  // pool resolver, which takes the catalog as an argument.
  auto bare = *cfg.catalog;
  bare[0].Providers.reset();
  EXPECT_EQ(resolveProviderPoolCandidates(req, *registry_, cfg.store, bare).error().Message(),
            "no connected nodes support provider pool model \"m\"");
}

TEST_F(ResolutionTest, CatalogLookupIsExactAndTakesTheFirstEntry) {
  Node("n").Providers = {Provider("P", "ollama", "", {"first", "second"})};
  Serve("m", "P", "first");
  // Serve() would merge this into the existing entry, so the duplicate is appended by hand. The
  // provider lists both served names, which makes either entry usable and leaves catalog order as
  // the deciding factor.
  config::ModelCatalogEntry dup;
  dup.ID = "m";
  dup.Providers = config::StringMap{{"P", "second"}};
  catalog_.push_back(dup);
  auto r = Pool("m");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidates[0].servedTarget, "first");
  EXPECT_FALSE(Pool("M").ok());
}

// ---------------------------------------------------------------------------
// Node mode

TEST_F(ResolutionTest, NamedNodeRules) {
  // Two enabled instances share the type key "vllm", so it does not identify one of them. For a
  // named node that is an error of its own, whereas any-node mode passes over such a node.
  Node("amb").Adapters.VllmInstances = {Vllm("v1", true), Vllm("v2", true)};
  auto r = NodeMode("amb", "vllm");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "node \"amb\": adapter \"vllm\" is ambiguous (multiple enabled instances); use an instance key");

  Node("clionly").Adapters.CLI.Enabled = true;
  // Indexing creates the profile "codex", so the cli adapter is enabled and has a profile, just
  // not the requested "claude".
  Node("clionly").Adapters.CLI.Profiles["codex"] = {};
  EXPECT_EQ(NodeMode("clionly", "cli", "claude").error().Message(),
            "node \"clionly\" does not support adapter \"cli\" target \"claude\"");

  // A connected node without a stored record: capacity 1 whatever the key.
  registry_->Register(std::make_shared<node::NodeEntry>("bare", ""));
  auto bare = NodeMode("bare", "anything");
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->candidates.size(), 1u);
  EXPECT_EQ(bare->candidates[0].capacity, 1);
  EXPECT_EQ(bare->candidates[0].slotKey(), "bare");
  EXPECT_EQ(bare->policy, (groupPolicy{16, 30s, true}));

  EXPECT_EQ(NodeMode("ghost", "cli").error().Message(), "node \"ghost\" not found");
}

TEST_F(ResolutionTest, AnyNodeSkipsUnsupportedAndAmbiguousNodes) {
  Node("amb").Adapters.VllmInstances = {Vllm("v1", true), Vllm("v2", true)};
  // The ambiguous node is skipped silently, so the error speaks of missing support and not of
  // ambiguity.
  EXPECT_EQ(NodeMode("", "vllm", "t").error().Message(), "no nodes support adapter \"vllm\" target \"t\"");
  Node("one").Adapters.VllmInstances = {Vllm("v", true, 5)};
  // Differs from the instance's capacity of 5 to show which one wins: a stated instance capacity
  // is used as it is, and concurrency counts only when that capacity is 0.
  Node("one").Runtime.Concurrency = 3;
  registry_->Register(std::make_shared<node::NodeEntry>("bare", ""));
  auto r = NodeMode("", "vllm", "t");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->candidates.size(), 2u);  // registry display order: amb(skipped), one, bare
  EXPECT_EQ(r->candidates[0].nodeID(), "one");
  EXPECT_EQ(r->candidates[0].capacity, 5);
  EXPECT_EQ(r->candidates[1].nodeID(), "bare");
  EXPECT_EQ(r->candidates[1].capacity, 1);
  EXPECT_TRUE(r->candidates[0].providerID.empty() && r->candidates[0].adapter.empty());

  // Config() still holds stored records here, yet the result is "no nodes connected": a record
  // does not stand in for a connection.
  node::Registry empty;
  SubmitRunRequest req;
  EXPECT_EQ(resolveQueueCandidates(req, empty, Config()).error().Message(), "no nodes connected");
}

// Each row gives a record, an adapter key and a target. The expected values are, in order,
// supported, ambiguous, capacity, queue limit and queue time-out in milliseconds.
TEST(ResolveAdapterForNodeTest, Table) {
  // Applies an edit to a fresh default record, which lets each row of the const table build its
  // own record inline.
  auto rec = [](auto edit) {
    auto r = std::make_shared<node::NodeRecord>();
    edit(*r);
    return r;
  };
  struct Case {
    const char* name;
    std::shared_ptr<node::NodeRecord> rec;
    std::string adapter, target;
    adapterResolution want;
  };
  const Case cases[] = {
      {"no record", nullptr, "x", "", {true, false, 1, 0, 0}},
      {"instance key wins over the type route",
       rec([](auto& r) {
         // The disabled instance is itself named "vllm". The key matches that name first and the
         // search stops there, so the enabled "b", which the type route would have found, does not
         // help.
         r.Adapters.VllmInstances = {Vllm("vllm", false), Vllm("b", true)};
       }),
       "vllm", "", {false, false, 1, 0, 0}},
      {"instance key with its queue settings, capacity 0 takes the fallback",
       rec([](auto& r) {
         // The instance states capacity 0, so the node's concurrency of 4 is reported. Its queue
         // limit of 7 and time-out of 250 pass through unchanged.
         r.Runtime.Concurrency = 4;
         auto i = OpenAI("inst", true, 0);
         i.MaxQueue = 7;
         i.QueueTimeoutMS = 250;
         r.Adapters.OpenAICompatInstances = {i};
       }),
       "inst", "ignored", {true, false, 4, 7, 250}},
      {"ollama instances are looked at first",
       rec([](auto& r) {
         r.Adapters.OllamaInstances = {Ollama("dup", true, 2)};
         r.Adapters.VllmInstances = {Vllm("dup", true, 9)};
       }),
       "dup", "", {true, false, 2, 0, 0}},
      {"cli without any configuration", rec([](auto& r) { r.Runtime.Concurrency = -2; }), "cli", "", {true, false, 1, 0, 0}},
      {"cli disabled with profiles", rec([](auto& r) { r.Adapters.CLI.Profiles["p"] = {}; }), "cli", "p",
       {false, false, 0, 0, 0}},
      {"cli enabled, named profile",
       rec([](auto& r) {
         r.Adapters.CLI.Enabled = true;
         r.Adapters.CLI.Profiles["p"] = {};
         r.Runtime.Concurrency = 2;
       }),
       "cli", "p", {true, false, 2, 0, 0}},
      {"cli enabled, unknown profile",
       rec([](auto& r) {
         // Target "q" has no profile, so the node is unsupported, but the fallback capacity of 1
         // is still filled in. Callers must test supported and not infer it from a non-zero
         // capacity.
         r.Adapters.CLI.Enabled = true;
         r.Adapters.CLI.Profiles["p"] = {};
       }),
       "cli", "q", {false, false, 1, 0, 0}},
      {"cli enabled, no target, some profile",
       rec([](auto& r) {
         // With no target, having any profile is enough; the next row shows that having none is
         // not.
         r.Adapters.CLI.Enabled = true;
         r.Adapters.CLI.Profiles["p"] = {};
       }),
       "cli", "", {true, false, 1, 0, 0}},
      {"cli enabled, no profile", rec([](auto& r) { r.Adapters.CLI.Enabled = true; }), "cli", "",
       {false, false, 1, 0, 0}},
      {"type route without enabled instances ignores the legacy adapter",
       rec([](auto& r) {
         // Neither the legacy capacity of 9 nor the disabled instance's 4 is used. The key stays
         // supported with the fallback of 1, unlike the pool's validity check, which rejects a
         // type name with nothing enabled.
         r.Adapters.Vllm.Enabled = true;
         r.Adapters.Vllm.Capacity = 9;
         r.Adapters.VllmInstances = {Vllm("off", false, 4)};
       }),
       "vllm", "", {true, false, 1, 0, 0}},
      {"type route with one enabled instance",
       rec([](auto& r) {
         auto i = Ollama("o", true, 6);
         i.MaxQueue = 3;
         r.Adapters.OllamaInstances = {Ollama("x", false), i};
       }),
       "ollama", "", {true, false, 6, 3, 0}},
      {"type route with two enabled instances",
       rec([](auto& r) { r.Adapters.OpenAICompatInstances = {OpenAI("a", true), OpenAI("b", true)}; }),
       "openai_compat", "", {false, true, 0, 0, 0}},
      {"any other key", rec([](auto& r) { r.Runtime.Concurrency = 5; }), "mock", "", {true, false, 5, 0, 0}},
      {"keys are case-sensitive", rec([](auto& r) { r.Adapters.VllmInstances = {Vllm("a", true), Vllm("b", true)}; }),
       "VLLM", "", {true, false, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const adapterResolution got = resolveAdapterForNode(c.rec.get(), c.adapter, c.target);
    EXPECT_EQ(got.supported, c.want.supported);
    EXPECT_EQ(got.ambiguous, c.want.ambiguous);
    EXPECT_EQ(got.capacity, c.want.capacity);
    EXPECT_EQ(got.maxQueue, c.want.maxQueue);
    EXPECT_EQ(got.queueTimeoutMS, c.want.queueTimeoutMS);
  }
}

// A type name is valid when the legacy adapter and the enabled instances of that type add up to
// exactly one; an instance name is valid when that instance is enabled.
TEST(ProviderRulesTest, AdapterInstanceValidity) {
  node::NodeRecord r;
  r.Adapters.VllmInstances = {Vllm("v-on", true), Vllm("v-off", false)};
  r.Adapters.Ollama.Enabled = true;
  r.Adapters.OpenAICompat.Enabled = true;
  r.Adapters.OpenAICompatInstances = {OpenAI("o", true)};
  struct Case {
    std::string adapter;
    bool want;
  } cases[] = {
      {"v-on", true},           {"v-off", false},  {"vllm", true},  // one enabled instance
      {"ollama", true},                                              // the legacy adapter alone
      {"openai_compat", false},                                      // legacy + one instance: two
      {"cli", false},           {"unknown", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    EXPECT_EQ(isProviderAdapterInstanceValid(&r, c.adapter), c.want);
  }
  // Enabling cli is sufficient here even with no profiles, which is looser than
  // resolveAdapterForNode.
  r.Adapters.CLI.Enabled = true;
  EXPECT_TRUE(isProviderAdapterInstanceValid(&r, "cli"));
  r.Adapters.VllmInstances.clear();
  EXPECT_FALSE(isProviderAdapterInstanceValid(&r, "vllm"));  // none enabled
  EXPECT_TRUE(isProviderAdapterInstanceValid(nullptr, "anything"));
}

TEST(ProviderRulesTest, HealthPathKeyAndModels) {
  // Health is compared after trimming the ends and ignoring case. A space inside the word is kept,
  // so "health y" does not match.
  for (const char* h : {"available", "healthy", " Healthy ", "AVAILABLE\t"}) EXPECT_TRUE(isProviderAvailable(h)) << h;
  for (const char* h : {"", "unavailable", "degraded", "health y"}) EXPECT_FALSE(isProviderAvailable(h)) << h;

  for (const char* t : {"vllm", "sglang", "lemonade", "vllm-mlx", "openai_api", "openai_compat", "velmora_claude",
                        "velmora_openai", " VLLM "}) {
    EXPECT_EQ(classifyProviderExecutionPath(t), kExecutionPathProviderTunnel) << t;
  }
  // The normalized path is the default: an unknown or empty type lands there as well.
  for (const char* t : {"ollama", "cli", "unknown", ""}) {
    EXPECT_EQ(classifyProviderExecutionPath(t), kExecutionPathNormalized) << t;
  }

  config::NodeProviderConf p;
  p.ID = "pid";
  EXPECT_EQ(providerAdapterKey(p), "pid");
  // An adapter made of blanks trims to nothing and counts as unset, so the provider id is used.
  p.Adapter = "  \t ";
  EXPECT_EQ(providerAdapterKey(p), "pid");
  p.Adapter = " inst ";
  EXPECT_EQ(providerAdapterKey(p), "inst");

  // Model names are matched exactly, with neither trimming nor case folding, in contrast to health
  // and type.
  p.Models = {"a", "B"};
  EXPECT_TRUE(providerCanServe(p, "B"));
  EXPECT_FALSE(providerCanServe(p, "b"));
  EXPECT_FALSE(providerCanServe(p, " a"));
}

TEST(ProviderRulesTest, DispatchFieldsLeaveIdentityAlone) {
  candidateNode c;
  c.entry = std::make_shared<node::NodeEntry>("n", "");
  c.providerID = "keep";
  c.servedTarget = "served";
  c.leaseID = 9;
  // The id differs from the candidate's "keep", so copying it by mistake would show. The spaces
  // test two treatments: the type is stored as written and normalized just for choosing the path,
  // while the adapter is stored trimmed.
  config::NodeProviderConf p = Provider("other-id", " Lemonade", " ad ", {"x"}, 6);
  p.LongContextCapacity = 2;
  p.Priority = 4;
  applyProviderDispatchFields(c, p);
  EXPECT_EQ(c.capacity, 6);
  EXPECT_EQ(c.longContextCapacity, 2);
  EXPECT_EQ(c.priority, 4);
  EXPECT_EQ(c.providerType, " Lemonade");
  EXPECT_EQ(c.adapter, "ad");
  EXPECT_EQ(c.executionPath, kExecutionPathProviderTunnel);
  EXPECT_EQ(c.providerID, "keep");
  EXPECT_EQ(c.servedTarget, "served");
  EXPECT_EQ(c.leaseID, 9u);
  EXPECT_EQ(c.nodeID(), "n");

  // A candidate without an entry must yield empty strings here and not dereference the null
  // pointer.
  candidateNode none;
  EXPECT_EQ(none.nodeID(), "");
  EXPECT_EQ(none.slotKey(), "");
}

// ---------------------------------------------------------------------------
// Queue policies

TEST_F(ResolutionTest, GroupPolicies) {
  // The limit of 16 equals the default, so the time-out tells the cases apart: the stated 0 must
  // come back as 0 and not as the default 30 seconds.
  auto i = Vllm("inst", true);
  i.MaxQueue = 16;
  i.QueueTimeoutMS = 0;
  Node("stated").Adapters.VllmInstances = {i};
  auto quiet = Vllm("inst", true);
  Node("quiet").Adapters.VllmInstances = {quiet};
  const auto cfg = Config();
  // Dereferences the lookup directly, so the id must already be registered.
  auto entry = [&](const std::string& id) { return *registry_->Resolve(id); };

  SubmitRunRequest req;
  req.Adapter = "inst";
  // In the first row "quiet" states nothing and is passed over in favour of "stated". The request
  // rows are not symmetric: a limit of 4 alone gives a time-out of 0, not 30 seconds, while a
  // time-out of 1500 alone still gets a limit of 16.
  struct Case {
    const char* name;
    int64_t maxQueue, timeoutMS;
    std::vector<std::string> nodes;
    groupPolicy want;
  } cases[] = {
      {"store: limit stated, time-out 0 disables it", 0, 0, {"quiet", "stated"}, {16, 0ns, true}},
      {"request limit only: no time-out", 4, 0, {"stated"}, {4, 0ns, true}},
      {"request time-out only: default limit", 0, 1500, {"stated"}, {16, 1500ms, true}},
      {"nothing stated anywhere", 0, 0, {"quiet"}, {16, 30s, true}},
      {"no entries", 0, 0, {}, {16, 30s, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is reused across rows, so both fields are set every time, zeros included;
    // otherwise a value from the previous row would leak into the next.
    req.MaxQueue = c.maxQueue;
    req.QueueTimeoutMS = c.timeoutMS;
    std::vector<node::NodeEntryPtr> entries;
    for (const auto& n : c.nodes) entries.push_back(entry(n));
    EXPECT_EQ(groupPolicyFromRequestOrStore(req, cfg.store, entries), c.want);
  }
  EXPECT_EQ(groupPolicyFromStore(nullptr, {entry("stated")}, "inst", ""), (groupPolicy{16, 30s, true}));
  // A named node's request carries its instance's policy.
  auto r = NodeMode("stated", "inst");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->policy, (groupPolicy{16, 0ns, true}));
}

TEST(ProviderRulesTest, MillisecondsClampInsteadOfOverflowing) {
  EXPECT_EQ(durationFromMS(1500), 1500ms);
  EXPECT_EQ(durationFromMS(-1), -1ms);
  // Turning milliseconds into nanoseconds multiplies by 1,000,000, which INT64_MAX cannot survive.
  // The result must stay huge and keep its sign. The bound of 99 years is about 3.1e18
  // nanoseconds, so the comparison itself still fits in 64 bits.
  EXPECT_GT(durationFromMS(INT64_MAX), std::chrono::hours(24 * 365 * 99));
  EXPECT_LT(durationFromMS(INT64_MIN), -std::chrono::hours(24 * 365 * 99));
  EXPECT_EQ(concurrencyFallback(node::NodeRecord{}), 1);
}

// ---------------------------------------------------------------------------
// Through the service

TEST(ServiceResolutionTest, ResolverKeepsItsOwnCopyOfTheRequest) {
  auto registry = node::NewRegistry();
  auto svc = New(registry, std::make_shared<events::Bus>());
  registry->Register(std::make_shared<node::NodeEntry>("n", ""));
  auto store = node::NewNodeStore();
  auto rec = std::make_shared<node::NodeRecord>();
  rec->ID = "n";
  rec->Providers = {Provider("P", "ollama", "", {"M"}), Provider("Q", "ollama", "", {"N"})};
  store->Add(rec);
  // Each model maps to a different provider, m1 to P and m2 to Q, so the provider id in a result
  // reveals which request was resolved.
  std::vector<config::ModelCatalogEntry> catalog(2);
  catalog[0].ID = "m1";
  catalog[0].Providers = config::StringMap{{"P", "M"}};
  catalog[1].ID = "m2";
  catalog[1].Providers = config::StringMap{{"Q", "N"}};
  svc->SetRuntimeConfig(store, catalog, groupPolicy{3, 5s, true});
  catalog[0].Providers->clear();  // the service keeps its own copy

  SubmitRunRequest req;
  req.ProviderPool = true;
  req.ModelGroupKey = "m1";
  // The closure captures the request as it is now. Changing req to m2 afterwards must not affect
  // it, so it still yields P, while the direct call below reads the changed request and yields Q.
  candidateResolver resolve = svc->resolveQueueCandidatesClosure(req);
  req.ModelGroupKey = "m2";
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].providerID, "P");

  auto direct = svc->resolveQueueCandidates(req);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->candidates[0].providerID, "Q");
  // The configured pool policy is not merged into the resolution result; it is read separately
  // from the runtime snapshot.
  EXPECT_EQ(direct->policy, groupPolicy{});

  auto snap = svc->runtimeConfigSnapshot();
  EXPECT_EQ(snap.store, store);
  EXPECT_EQ(snap.providerPoolPolicy, (groupPolicy{3, 5s, true}));
  ASSERT_EQ(snap.Catalog().size(), 2u);
  EXPECT_EQ(snap.Catalog()[0].Providers->size(), 1u);

  // The closure fixes the request but not the nodes: calling it again looks at the registry anew,
  // so a node that has left is no longer offered.
  registry->Unregister("n");
  auto gone = resolve();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "no nodes connected");
}

// A null registry behaves like an empty one, in both any-node and named-node mode, and yields the
// ordinary errors.
TEST(ServiceResolutionTest, ServiceWithoutRegistrySeesNoNode) {
  auto svc = New(nullptr, nullptr);
  SubmitRunRequest req;
  req.Adapter = "cli";
  EXPECT_EQ(svc->resolveQueueCandidates(req).error().Message(), "no nodes connected");
  req.NodeRef = "x";
  EXPECT_EQ(svc->resolveQueueCandidates(req).error().Message(), "node \"x\" not found");
}

}  // namespace
}  // namespace orvex::dispatch
