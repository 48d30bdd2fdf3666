/*
 * Moves bytes over a file descriptor, either waiting for it or returning at once, and repeats
 * partial transfers until a whole buffer is done. The base class supplies fallbacks for gather
 * writes and for calls that must not wait, which the descriptor stream overrides. Its reads and
 * writes share one atomic closed flag with Close, tested before each system call and again on
 * failure, so a call cut off by a concurrent close reports ErrClosedStream instead of an errno.
 * The descriptor is released only by the destructor, so no call may still be running then.
 */
#include "orvex/link/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvex::link {

base::Error SysError(const char* op, int err) { return base::Error(fmt::format("{}: {}", op, std::strerror(err))); }

// Writes only the first non-empty buffer, so the count may fall short of the total: lengths {0, 5,
// 7} send at most 5 bytes. Empty buffers are skipped because WriteFullV takes a zero count as
// ErrShortWrite.
base::Result<size_t> Stream::WriteV(const struct iovec* iov, int iovcnt) {
  for (int i = 0; i < iovcnt; ++i) {
    if (iov[i].iov_len > 0) return Write(iov[i].iov_base, iov[i].iov_len);
  }
  return size_t{0};
}

base::Result<size_t> Stream::WriteVNow(const struct iovec*, int) {
  return base::Error("this stream cannot write without waiting");
}

base::Result<size_t> Stream::ReadNow(void*, size_t) { return base::Error("this stream cannot read without waiting"); }

namespace {

// Waits until fd is ready for events: a descriptor that is (or was made,
// by a loop watching a duplicate of it) non-blocking still reads and writes
// as a blocking one. A shut-down socket is ready at once.
void waitReady(int fd, short events) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  // No timeout, and the result is not examined: the caller repeats its system call, which reports
  // whatever error the descriptor has.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool isSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace

FdStream::FdStream(int fd) : fd_(fd), isSocket_(isSocket(fd)) {}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> FdStream::Read(void* buf, size_t n) {
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    ssize_t r = isSocket_ ? ::recv(fd_, buf, n, 0) : ::read(fd_, buf, n);
    if (r >= 0) {
      // A read woken by our own Close reports the close, not a clean end.
      if (r == 0 && n > 0 && closed_.load(std::memory_order_acquire)) return ErrClosedStream;
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Going round the loop tests closed_ again, so a Close that ended this wait is noticed
      // before the next recv.
      waitReady(fd_, POLLIN);
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    return SysError("read", errno);
  }
}

base::Result<size_t> FdStream::ReadNow(void* buf, size_t n) {
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    // MSG_DONTWAIT affects this call alone and leaves the descriptor's own blocking mode as it is.
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) {
      if (r == 0 && n > 0 && closed_.load(std::memory_order_acquire)) return ErrClosedStream;
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    // Tested before EAGAIN so that a closed stream is not reported as one worth waiting for.
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrWouldBlock;
    return SysError("read", errno);
  }
}

base::Result<size_t> FdStream::Write(const void* buf, size_t n) {
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    // With MSG_NOSIGNAL a vanished peer yields EPIPE, not a SIGPIPE that would by default end the
    // process.
    ssize_t r = isSocket_ ? ::send(fd_, buf, n, MSG_NOSIGNAL) : ::write(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(fd_, POLLOUT);
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    return SysError("write", errno);
  }
}

base::Result<size_t> FdStream::WriteV(const struct iovec* iov, int iovcnt) {
  // The system refuses more than IOV_MAX buffers in one call; capping makes it a short write,
  // which WriteFullV continues.
  iovcnt = std::min(iovcnt, IOV_MAX);
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    ssize_t r;
    if (isSocket_) {
      struct msghdr msg {};
      msg.msg_iov = const_cast<struct iovec*>(iov);
      msg.msg_iovlen = static_cast<size_t>(iovcnt);
      r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } else {
      r = ::writev(fd_, iov, iovcnt);
    }
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(fd_, POLLOUT);
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    return SysError("write", errno);
  }
}

base::Result<size_t> FdStream::WriteVNow(const struct iovec* iov, int iovcnt) {
  if (!isSocket_) return Stream::WriteVNow(iov, iovcnt);
  iovcnt = std::min(iovcnt, IOV_MAX);
  while (true) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    struct msghdr msg {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // Zero means nothing was accepted for now. ReadNow needs ErrWouldBlock for this case, since
    // its zero marks the end of the stream.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (closed_.load(std::memory_order_acquire)) return ErrClosedStream;
    return SysError("write", errno);
  }
}

base::Status FdStream::Close() {
  // The flag is raised before the shutdown so that a call woken by it finds the flag set. Only the
  // first Close gets past here.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosedStream;
  // Shut the socket down rather than closing the descriptor: that wakes a
  // read or write blocked on it in another thread, and the number cannot be
  // reused while they still hold it. The destructor closes the descriptor.
  if (isSocket_) {
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return SysError("close", errno);
    return base::OkStatus();
  }
  return base::OkStatus();
}

// An end before the first byte is ErrEOF, while one after 2 of 4 bytes is ErrUnexpectedEOF. With n
// of 0 nothing is read.
base::Status ReadFull(Stream& s, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(p + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *r;
  }
  return base::OkStatus();
}

base::Status WriteFull(Stream& s, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    auto r = s.Write(p + done, n - done);
    if (!r.ok()) return r.error();
    if (*r == 0) return ErrShortWrite;
    done += *r;
  }
  return base::OkStatus();
}

// Consumes iov in place, so the caller's array is changed. written is updated after each partial
// write and stays correct when a later one fails.
base::Status WriteFullV(Stream& s, struct iovec* iov, int iovcnt, size_t* written) {
  size_t total = 0;
  if (written != nullptr) *written = 0;
  int i = 0;
  while (i < iovcnt && iov[i].iov_len == 0) ++i;
  while (i < iovcnt) {
    auto r = s.WriteV(iov + i, iovcnt - i);
    if (!r.ok()) return r.error();
    if (*r == 0) return ErrShortWrite;
    size_t n = *r;
    total += n;
    if (written != nullptr) *written = total;
    // Drops the buffers that went out whole, then trims the next: with lengths {4, 10} and 6 bytes
    // written, the first is passed and the second advances by 2, leaving 8.
    while (i < iovcnt && n >= iov[i].iov_len) {
      n -= iov[i].iov_len;
      ++i;
    }
    if (i < iovcnt) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + n;
      iov[i].iov_len -= n;
    }
    while (i < iovcnt && iov[i].iov_len == 0) ++i;
  }
  return base::OkStatus();
}

}  // namespace orvex::link
