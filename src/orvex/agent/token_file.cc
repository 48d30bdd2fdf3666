/*
 * Reads a small text file through one descriptor: its permissions are checked first, then the
 * content is read up to a size cap and trimmed.
 */
#include "orvex/agent/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "orvex/base/format.h"

namespace orvex::agent {

base::Result<std::string> ReadTokenFile(const std::string& path, bool allowOpen) {
  auto cannot = [&](int e) {
    return base::Error(fmt::format("cannot read token file {}: {}", base::Quote(path), std::strerror(e)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  // Closes fd on every return below; errno is already copied into cannot's argument when this
  // runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The mode of the file that was opened, not of whatever the name points to later.
  struct stat st;
  if (::fstat(fd, &st) != 0) return cannot(errno);
  // 077 selects the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if (!allowOpen && (st.st_mode & 077) != 0) {
    return base::Error(fmt::format(
        "token file {} is accessible by group or others (mode {:04o}): chmod 600 it, or pass --allow-open-token-file",
        base::Quote(path), st.st_mode & 07777));
  }
  std::string content;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot(errno);
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked after each append, so content exceeds the limit by at most one buffer; exactly 65536
    // bytes still pass.
    if (content.size() > kTokenFileLimit) {
      return base::Error(fmt::format("token file {} is larger than {} KiB", base::Quote(path), kTokenFileLimit / 1024));
    }
  }
  const char* ws = " \t\r\n";
  const size_t b = content.find_first_not_of(ws);
  // An empty or all-blank file is a success with an empty string.
  if (b == std::string::npos) return std::string();
  return content.substr(b, content.find_last_not_of(ws) - b + 1);
}

}  // namespace orvex::agent
