#include "orvex/link/asio_read_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <utility>

#include "orvex/link/stream.h"

namespace orvex::link {

namespace asio = boost::asio;

// One watched socket: a duplicate of the link's descriptor in the reactor of
// one I/O context. The descriptor is touched on that context's thread only
// (or by Stop, once that thread has been joined).
class AsioReadWatch final : public ReadWatch, public std::enable_shared_from_this<AsioReadWatch> {
 public:
  AsioReadWatch(std::shared_ptr<AsioReadLoop> loop, asio::io_context& ioc, int dupFd)
      : loop_(std::move(loop)), exec_(ioc.get_executor()), desc_(ioc, dupFd) {}

  void Arm(Want want, std::function<void()> fn) override {
    if (cancelled_.load()) return;
    auto self = shared_from_this();
    run([self, want, fn = std::move(fn)]() mutable {
      if (self->cancelled_.load() || !self->desc_.is_open()) return;
      self->desc_.async_wait(
          want == Want::kRead ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
          [self, fn = std::move(fn)](const boost::system::error_code& ec) {
            if (ec || self->cancelled_.load()) return;
            fn();
          });
    });
  }

  void Post(std::function<void()> fn) override {
    if (cancelled_.load()) return;
    auto self = shared_from_this();
    (void)loop_->post_(exec_, [self, fn = std::move(fn)] {
      if (!self->cancelled_.load()) fn();
    });
  }

  void Cancel() override {
    if (cancelled_.exchange(true)) return;
    auto self = shared_from_this();
    // The close ends an armed wait (operation_aborted), which lets go of its
    // function; refused once the server runs no work (Stop closes it then).
    (void)loop_->post_(exec_, [self] { self->close(); });
  }

  // On the context's thread (or by Stop): closes the duplicate.
  void close() {
    boost::system::error_code ec;
    desc_.close(ec);
    loop_->forget(this);
  }
  void stop() {
    cancelled_.store(true);
    close();
  }

 private:
  // Runs fn on the context's thread: at once when already there.
  void run(std::function<void()> fn) {
    asio::io_context::executor_type ex = exec_;
    if (ex.running_in_this_thread()) {
      fn();
      return;
    }
    (void)loop_->post_(exec_, std::move(fn));
  }

  const std::shared_ptr<AsioReadLoop> loop_;
  const asio::io_context::executor_type exec_;
  asio::posix::stream_descriptor desc_;
  std::atomic<bool> cancelled_{false};
};

AsioReadLoop::AsioReadLoop(std::vector<asio::io_context*> contexts, PostFn post, std::shared_ptr<void> keepAlive)
    : contexts_(std::move(contexts)), post_(std::move(post)), keepAlive_(std::move(keepAlive)) {}

AsioReadLoop::~AsioReadLoop() = default;

base::Result<std::shared_ptr<ReadWatch>> AsioReadLoop::Watch(int fd) {
  if (stopped_.load() || contexts_.empty()) return base::Error("the read loop has stopped");
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return SysError("dup", errno);
  asio::io_context& ioc = *contexts_[next_.fetch_add(1) % contexts_.size()];
  std::shared_ptr<AsioReadWatch> w;
  try {
    w = std::make_shared<AsioReadWatch>(shared_from_this(), ioc, dup);
  } catch (const boost::system::system_error& e) {
    ::close(dup);
    return base::Error(e.what());
  }
  base::MutexLock lk(mu_);
  if (stopped_.load()) {
    lk.Unlock();
    w->stop();
    return base::Error("the read loop has stopped");
  }
  watches_[w.get()] = w;
  return std::shared_ptr<ReadWatch>(std::move(w));
}

void AsioReadLoop::Stop() {
  stopped_.store(true);
  std::vector<std::shared_ptr<AsioReadWatch>> all;
  {
    base::MutexLock lk(mu_);
    for (auto& [p, weak] : watches_) {
      if (auto w = weak.lock()) all.push_back(std::move(w));
    }
  }
  for (auto& w : all) w->stop();
}

size_t AsioReadLoop::Watched() const {
  base::MutexLock lk(mu_);
  return watches_.size();
}

void AsioReadLoop::forget(const AsioReadWatch* w) {
  base::MutexLock lk(mu_);
  watches_.erase(w);
}

}  // namespace orvex::link
