/*
 * Tracks what is in flight on each node link in byLink_, under mu_. Adding a run or tunnel creates
 * the link's record on demand; runs leave by count, tunnels by expiring, and an emptied record is
 * pruned. takeLink removes a whole record at once and hands its contents to the caller, to be
 * ended outside the lock.
 */
#include "orvex/dispatch/link_work.h"

#include <algorithm>

#include "orvex/dispatch/provider_tunnel.h"

namespace orvex::dispatch {

bool linkWork::work::empty() const {
  return runs.empty() &&
         std::all_of(tunnels.begin(), tunnels.end(), [](const auto& t) { return t.expired(); });
}

// May erase the record, so the caller must not use the iterator afterwards.
void linkWork::pruneLocked(std::map<linkRef, work, std::owner_less<>>::iterator it) {
  std::erase_if(it->second.tunnels, [](const auto& t) { return t.expired(); });
  if (it->second.empty()) byLink_.erase(it);
}

void linkWork::addRun(const node::NodeEntryPtr& entry, const std::string& runID) {
  if (!entry) return;
  base::MutexLock l(mu_);
  // Counts repeats: an id added twice needs two removals before it is forgotten.
  ++byLink_[linkRef(entry)].runs[runID];
}

void linkWork::removeRun(const node::NodeEntryPtr& entry, const std::string& runID) {
  if (!entry) return;
  base::MutexLock l(mu_);
  auto it = byLink_.find(linkRef(entry));
  if (it == byLink_.end()) return;
  if (auto r = it->second.runs.find(runID); r != it->second.runs.end() && --r->second <= 0) it->second.runs.erase(r);
  pruneLocked(it);
}

void linkWork::endRun(const std::string& runID) {
  base::MutexLock l(mu_);
  for (auto it = byLink_.begin(); it != byLink_.end(); ++it) {
    auto r = it->second.runs.find(runID);
    if (r == it->second.runs.end()) continue;
    if (--r->second <= 0) it->second.runs.erase(r);
    pruneLocked(it);
    // One occurrence on one link only; the return also avoids advancing an iterator that pruning
    // may have erased.
    return;
  }
}

std::shared_ptr<const node::NodeEntry> linkWork::runLink(const std::string& runID) const {
  base::MutexLock l(mu_);
  for (const auto& [link, w] : byLink_) {
    if (w.runs.contains(runID)) return link.lock();
  }
  return nullptr;
}

void linkWork::addTunnel(const node::NodeEntryPtr& entry, const std::weak_ptr<providerTunnelShared>& tunnel) {
  if (!entry) return;
  base::MutexLock l(mu_);
  auto& w = byLink_[linkRef(entry)];
  // Sweeping on each add keeps dead references from piling up on a link that stays busy.
  std::erase_if(w.tunnels, [](const auto& t) { return t.expired(); });
  w.tunnels.push_back(tunnel);
}

linkWork::ended linkWork::takeLink(const linkRef& link) {
  ended out;
  base::MutexLock l(mu_);
  auto it = byLink_.find(link);
  if (it == byLink_.end()) return out;
  // Keys only: a run counted twice is listed once.
  for (const auto& [runID, n] : it->second.runs) out.runs.push_back(runID);
  for (const auto& t : it->second.tunnels) {
    if (auto s = t.lock()) out.tunnels.push_back(std::move(s));
  }
  byLink_.erase(it);
  return out;
}

size_t linkWork::linkCount() const {
  base::MutexLock l(mu_);
  return byLink_.size();
}

}  // namespace orvex::dispatch
