/*
 * Keeps connected nodes findable by id, alias and display index through three maps that share the
 * same entry objects. A fourth map remembers the index given to each id and is not cleared on
 * unregistration, which is how a label survives a reconnect. Writers change the maps under the
 * exclusive lock and raise the generation counter before letting it go. Lookups copy a shared
 * pointer out under the shared lock, so an entry stays alive for its reader after it is removed.
 */
#include "orvex/node/registry.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "orvex/base/format.h"

namespace orvex::node {

std::string NodeEntry::LifecycleState() const {
  base::MutexLock lk(lifecycleMu_);
  // Returns a copy made under the lock, so no caller holds a reference into text that a later swap
  // replaces.
  return lifecycle_;
}

void NodeEntry::SetLifecycleState(std::string state) {
  base::MutexLock lk(lifecycleMu_);
  lifecycle_.swap(state);  // the old text is freed after the lock is released
}

std::string NodeEntry::DisplayLabel() const {
  if (HasIndex) return fmt::format("node{}", Index);
  if (!Alias.empty()) return Alias;
  if (!NodeID.empty()) return NodeID;
  return "unknown";
}

std::string DisplayLabel(const NodeEntry* e) { return e == nullptr ? "unknown" : e->DisplayLabel(); }

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

// Traced: "node7" and "node+07" give 7, "node-0" gives 0, while "node", "node+" and "node-3" give
// -1.
int64_t parseDisplayNodeIndex(const std::string& ref) {
  if (ref.size() <= 4 || ref.compare(0, 4, "node") != 0) return -1;
  const char* first = ref.data() + 4;
  const char* last = ref.data() + ref.size();
  bool neg = false;
  if (*first == '+' || *first == '-') {
    neg = *first == '-';
    ++first;
  }
  if (first == last) return -1;
  // from_chars accepts a minus sign of its own, so without this check "node+-5" would come out as
  // -5.
  for (const char* p = first; p != last; ++p) {
    if (*p < '0' || *p > '9') return -1;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return -1;  // out of range
  if (neg) {
    if (v != 0) return -1;  // "-0" is index 0; any other negative is not a label
  }
  return v;
}

void Registry::Register(const NodeEntryPtr& entry) {
  if (!entry) return;
  base::WriterLock lk(mu_);
  registerLocked(entry);
  generation_.fetch_add(1, std::memory_order_release);
}

void Registry::registerLocked(const NodeEntryPtr& e) {
  // The same entry object may be registered again while readers use it
  // without a lock: only fields that actually change are written.
  if (e->AgentKind.empty()) e->AgentKind = "generic-node";
  if (e->LifecycleState().empty()) e->SetLifecycleState("connected");
  if (auto it = indexByID_.find(e->NodeID); it != indexByID_.end()) {
    if (!e->HasIndex || e->Index != it->second) {
      e->Index = it->second;
      e->HasIndex = true;
    }
  } else {
    if (!e->HasIndex) {
      e->Index = nextIndex_;
      e->HasIndex = true;
    }
    indexByID_[e->NodeID] = e->Index;
    // Keeps automatic numbers above preset ones: a new id with preset index 5 while nextIndex_ is
    // 0 moves it to 6, the next number handed out.
    if (e->Index >= nextIndex_) nextIndex_ = e->Index + 1;
  }
  // Creates a null slot on first registration, which is why slot is tested before it is
  // dereferenced.
  NodeEntryPtr& slot = byID_[e->NodeID];
  if (slot && slot != e) {
    // A new entry replaces an earlier one of the same node: the earlier
    // entry's alias must no longer lead to it.
    if (auto a = byAlias_.find(slot->Alias); a != byAlias_.end() && a->second == slot) byAlias_.erase(a);
  }
  slot = e;
  byIndex_[e->Index] = e;
  // An empty alias is left out, or nodes without one would overwrite each other under the same
  // key.
  if (!e->Alias.empty()) byAlias_[e->Alias] = e;
}

NodeEntryPtr Registry::resolveDisplayLabelLocked(const std::string& ref) const {
  const int64_t idx = parseDisplayNodeIndex(ref);
  if (idx < 0) return nullptr;
  auto it = byIndex_.find(idx);
  return it == byIndex_.end() ? nullptr : it->second;
}

base::Result<NodeEntryPtr> Registry::Resolve(const std::string& ref) const {
  base::ReaderLock lk(mu_);
  if (!ref.empty()) {
    // Exact ids come first: a node whose id is "node1" is chosen over another whose index is 1.
    if (auto it = byID_.find(ref); it != byID_.end()) return it->second;
    if (auto it = byAlias_.find(ref); it != byAlias_.end()) return it->second;
    if (auto e = resolveDisplayLabelLocked(ref)) return e;
    return base::Error(fmt::format("node {} not found", base::Quote(ref)));
  }
  if (byID_.size() == 1) return byID_.begin()->second;
  if (byID_.size() > 1) return base::Error("multiple nodes connected; select one with /node <id|alias>");
  return base::Error("no nodes connected");
}

NodeEntryPtr Registry::Find(const std::string& node_id) const {
  base::ReaderLock lk(mu_);
  auto it = byID_.find(node_id);
  return it == byID_.end() ? nullptr : it->second;
}

std::vector<NodeEntryPtr> Registry::All() const {
  std::vector<NodeEntryPtr> out;
  {
    base::ReaderLock lk(mu_);
    out.reserve(byID_.size());
    for (const auto& [id, e] : byID_) out.push_back(e);
  }
  // Sorting works on the copied pointers after the lock is released, so registration does not wait
  // for it.
  std::sort(out.begin(), out.end(), [](const NodeEntryPtr& a, const NodeEntryPtr& b) {
    if (a->HasIndex != b->HasIndex) return a->HasIndex;
    if (a->HasIndex && a->Index != b->Index) return a->Index < b->Index;
    return a->NodeID < b->NodeID;
  });
  return out;
}

int64_t Registry::Count() const {
  base::ReaderLock lk(mu_);
  return static_cast<int64_t>(byID_.size());
}

void Registry::Unregister(const std::string& node_id) {
  base::WriterLock lk(mu_);
  unregisterLocked(node_id);
}

bool Registry::UnregisterEntry(const NodeEntryPtr& entry) {
  if (!entry) return false;
  base::WriterLock lk(mu_);
  auto it = byID_.find(entry->NodeID);
  if (it == byID_.end() || it->second != entry) return false;
  unregisterLocked(entry->NodeID);
  return true;
}

void Registry::unregisterLocked(const std::string& node_id) {
  auto it = byID_.find(node_id);
  if (it == byID_.end()) return;
  // Holds the entry past its removal from byID_; the index and alias clean-up below still compares
  // against it.
  NodeEntryPtr e = it->second;
  byID_.erase(it);
  generation_.fetch_add(1, std::memory_order_release);
  // Another node may have registered with the same preset index, so the slot is erased only while
  // it holds this entry.
  if (auto ix = byIndex_.find(e->Index); ix != byIndex_.end() && ix->second == e) byIndex_.erase(ix);
  // Drop every alias mapping that still points at this entry (also stale
  // ones left by an earlier registration under another alias).
  for (auto a = byAlias_.begin(); a != byAlias_.end();) {
    if (a->second == e || a->second->NodeID == node_id) {
      a = byAlias_.erase(a);
    } else {
      ++a;
    }
  }
}

bool Registry::UpdateLifecycle(const std::string& node_id, const std::string& state) {
  base::WriterLock lk(mu_);
  auto it = byID_.find(node_id);
  if (it == byID_.end()) return false;
  it->second->SetLifecycleState(state);
  generation_.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace orvex::node
