/*
 * Publishes read-only node records through two maps, by token and by id, that are changed together
 * under the write lock. Replacing a record under the same id first retires its token entry, and
 * lookups hand out shared pointers that stay valid after the lock is released.
 */
#include "orvex/node/store.h"

namespace orvex::node {

NodeStorePtr NewNodeStore() { return std::make_shared<NodeStore>(); }

void NodeStore::Add(NodeRecordPtr rec) {
  if (!rec) return;
  base::WriterLock lk(mu_);
  // A record replaced under its id no longer answers to its old token.
  if (auto old = byID_.find(rec->ID); old != byID_.end() && old->second != rec) {
    if (auto t = byToken_.find(old->second->Token); t != byToken_.end() && t->second == old->second) {
      byToken_.erase(t);
    }
  }
  // Comes before the id map, because the next line moves rec away.
  byToken_[rec->Token] = rec;
  byID_[rec->ID] = std::move(rec);
  generation_.fetch_add(1, std::memory_order_release);
}

NodeRecordPtr NodeStore::FindByID(const std::string& id) const {
  base::ReaderLock lk(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

NodeRecordPtr NodeStore::FindByToken(const std::string& token) const {
  base::ReaderLock lk(mu_);
  auto it = byToken_.find(token);
  return it == byToken_.end() ? nullptr : it->second;
}

std::vector<NodeRecordPtr> NodeStore::All() const {
  base::ReaderLock lk(mu_);
  std::vector<NodeRecordPtr> out;
  out.reserve(byID_.size());
  for (const auto& [id, rec] : byID_) out.push_back(rec);
  return out;
}

}  // namespace orvex::node
