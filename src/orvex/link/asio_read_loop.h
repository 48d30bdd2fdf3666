#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/link/read_loop.h"

namespace orvex::link {

class AsioReadWatch;

// A ReadLoop over the HTTP server's I/O contexts: each watched socket
// is given to the next context in turn (one node's link on one context) and
// watched with Asio's reactor.
//
// Thread safety: Watch, and every method of its watches, from any thread.
// Stop runs on the server's stopping thread once its I/O threads have been
// joined and posts are refused: it closes every watch, and what it closed
// lets go of its callbacks in the server's last pass over its contexts.
class AsioReadLoop final : public ReadLoop, public std::enable_shared_from_this<AsioReadLoop> {
 public:
  // post runs a function on an executor, or refuses it (false) once the
  // owner no longer runs work; keepAlive keeps the contexts alive for as
  // long as a watch may use them.
  using PostFn = std::function<bool(const boost::asio::any_io_executor&, std::function<void()>)>;
  AsioReadLoop(std::vector<boost::asio::io_context*> contexts, PostFn post, std::shared_ptr<void> keepAlive);
  ~AsioReadLoop() override;

  base::Result<std::shared_ptr<ReadWatch>> Watch(int fd) override;
  void Stop();

  // Sockets watched now, for tests and status.
  size_t Watched() const;

 private:
  friend class AsioReadWatch;
  void forget(const AsioReadWatch* w);

  const std::vector<boost::asio::io_context*> contexts_;
  const PostFn post_;
  const std::shared_ptr<void> keepAlive_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
  mutable base::Mutex mu_;
  std::unordered_map<const AsioReadWatch*, std::weak_ptr<AsioReadWatch>> watches_ GUARDED_BY(mu_);
};

}  // namespace orvex::link
