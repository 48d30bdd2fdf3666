#pragma once

namespace orvex::dispatch {

// Routes provider tunnel frames to open tunnels. Skeleton: filled in by the
// provider tunnel work.
class providerTunnelRouter {
 public:
  providerTunnelRouter() = default;
};

}  // namespace orvex::dispatch
