#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/node/registry.h"

namespace orvex::dispatch {

struct providerTunnelShared;

// The runs and open tunnels in flight on each node link, so that the end of
// a link can end them at once instead of leaving their callers waiting. A
// link is named by the registry entry it was wired with (held weakly: the
// same entry object is the same link, also once the entry is gone).
//
// Thread safety: safe for concurrent use; mu_ guards the map and is a leaf
// (nothing is called while it is held).
class linkWork {
 public:
  using linkRef = std::weak_ptr<const node::NodeEntry>;

  // A run sent (or about to be sent) on the entry's link.
  void addRun(const node::NodeEntryPtr& entry, const std::string& runID) EXCLUDES(mu_);
  // The run's send failed: forget it on that link.
  void removeRun(const node::NodeEntryPtr& entry, const std::string& runID) EXCLUDES(mu_);
  // The run's terminal event arrived: forget one occurrence of it.
  void endRun(const std::string& runID) EXCLUDES(mu_);
  // The entry of the link the run was sent on, while it is in flight there
  // and the entry lives; null otherwise.
  std::shared_ptr<const node::NodeEntry> runLink(const std::string& runID) const EXCLUDES(mu_);
  // A tunnel opened (or about to be opened) on the entry's link; forgotten
  // once its state is gone.
  void addTunnel(const node::NodeEntryPtr& entry, const std::weak_ptr<providerTunnelShared>& tunnel) EXCLUDES(mu_);

  // What was in flight on a link that has ended (and is forgotten now): its
  // distinct run ids and its tunnels that are still open.
  struct ended {
    std::vector<std::string> runs;
    std::vector<std::shared_ptr<providerTunnelShared>> tunnels;
  };
  ended takeLink(const linkRef& link) EXCLUDES(mu_);

  size_t linkCount() const EXCLUDES(mu_);

 private:
  struct work {
    std::map<std::string, int> runs;  // run id -> runs in flight under it
    std::vector<std::weak_ptr<providerTunnelShared>> tunnels;
    bool empty() const;
  };
  void pruneLocked(std::map<linkRef, work, std::owner_less<>>::iterator it) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<linkRef, work, std::owner_less<>> byLink_ GUARDED_BY(mu_);
};

}  // namespace orvex::dispatch
