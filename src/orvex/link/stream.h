#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "orvex/base/error.h"
#include "orvex/base/result.h"

namespace orvex::link {

// The stream ended cleanly before the first byte of what was being read.
inline const base::Error ErrEOF{"EOF"};
// The stream ended part-way through a header or a payload.
inline const base::Error ErrUnexpectedEOF{"unexpected EOF"};
// A write reported zero bytes and no error.
inline const base::Error ErrShortWrite{"short write"};
// An operation on a stream that was closed locally.
inline const base::Error ErrClosedStream{"use of closed connection"};
// ReadNow found nothing to take: wait until the socket is readable, or (a
// TLS stream that must write before it can read on) writable.
inline const base::Error ErrWouldBlock{"read would block"};
inline const base::Error ErrWouldBlockWrite{"read would block until the socket takes a write"};

// A bidirectional byte stream with blocking read, write and close: what a
// link runs over. One thread reads while others write; Close() may be called
// from any thread and must make a blocked Read or Write return promptly.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to n bytes; returns how many were read, 0 at the end of the
  // stream, or an error.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes up to n bytes; returns how many were written or an error.
  virtual base::Result<size_t> Write(const void* buf, size_t n) = 0;
  // Gathering write of up to iovcnt buffers; returns how many bytes were
  // written. The default writes the first non-empty buffer only.
  virtual base::Result<size_t> WriteV(const struct iovec* iov, int iovcnt);
  // True when WriteVNow is available: a gathering write that never waits.
  virtual bool CanWriteNow() const { return false; }
  // Writes what the stream takes at once (possibly nothing) and returns the
  // bytes written, or an error; never waits for room. Only when CanWriteNow.
  virtual base::Result<size_t> WriteVNow(const struct iovec* iov, int iovcnt);
  // True when ReadNow is available: a read that never waits, on a socket a
  // loop can watch (PollFd).
  virtual bool CanReadNow() const { return false; }
  // Reads what the stream has at once: the bytes read, 0 at the end of the
  // stream, ErrWouldBlock or ErrWouldBlockWrite when it has to wait for the
  // socket, or an error. Only when CanReadNow.
  virtual base::Result<size_t> ReadNow(void* buf, size_t n);
  // True when a ReadNow that returned fewer bytes than asked for left
  // nothing behind (a plain socket: the kernel hands over all it has), so a
  // reader may wait for the socket without a read that would only say
  // ErrWouldBlock. False where a layer keeps bytes of its own (TLS records).
  virtual bool ShortReadDrains() const { return false; }
  // The socket to watch for ReadNow; -1 when there is none.
  virtual int PollFd() const { return -1; }
  // False while the stream must do more before it carries data (a TLS
  // handshake); WaitReady does it, waiting as long as it takes (within the
  // stream's own deadline), and returns how it failed.
  virtual bool Ready() const { return true; }
  virtual base::Status WaitReady() { return base::OkStatus(); }
  // Closes the stream: blocked and later reads and writes fail. Idempotent;
  // only the first call can report an error.
  virtual base::Status Close() = 0;
};

// A Stream over a connected socket (TCP, or one end of a socketpair()). Owns
// the descriptor: Close() shuts the socket down (waking blocked readers and
// writers) and the destructor closes the descriptor. Writes never raise
// SIGPIPE. Read and Write wait as on a blocking descriptor also when it is
// non-blocking (a loop watching it may make it so). Thread-safe as a Stream.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  base::Result<size_t> WriteV(const struct iovec* iov, int iovcnt) override;
  // Sockets only: a send that does not wait for room.
  bool CanWriteNow() const override { return isSocket_; }
  base::Result<size_t> WriteVNow(const struct iovec* iov, int iovcnt) override;
  // Sockets only: a receive that does not wait.
  bool CanReadNow() const override { return isSocket_; }
  base::Result<size_t> ReadNow(void* buf, size_t n) override;
  bool ShortReadDrains() const override { return isSocket_; }
  int PollFd() const override { return fd_; }
  base::Status Close() override;

  int fd() const { return fd_; }

 private:
  const int fd_;
  const bool isSocket_;
  std::atomic<bool> closed_{false};
};

// Reads exactly n bytes. Returns ErrEOF when the stream ends before the first
// byte, ErrUnexpectedEOF when it ends part-way, or the stream's read error.
base::Status ReadFull(Stream& s, void* buf, size_t n);

// Writes the whole buffer (writeFull): repeats the stream's write on the rest
// until every byte is out; a write error is returned at once, and a write that
// reports zero bytes and no error ends the attempt with ErrShortWrite.
base::Status WriteFull(Stream& s, const void* buf, size_t n);

// Writes every byte of the gathered buffers in order (a writev that resumes
// after partial writes). The same errors as WriteFull. *written (if given)
// receives the number of bytes written, also on failure.
base::Status WriteFullV(Stream& s, struct iovec* iov, int iovcnt, size_t* written = nullptr);

// An error for a failed system call: "<op>: <strerror(err)>".
base::Error SysError(const char* op, int err);

}  // namespace orvex::link
