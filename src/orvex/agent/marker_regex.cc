/*
 * Compiles a pattern once with the POSIX regcomp and tests texts against it with regexec;
 * compiled_ turns true only on success, so the destructor frees nothing for a pattern that failed.
 */
#include "orvex/agent/marker_regex.h"

namespace orvex::agent {

base::Result<std::shared_ptr<const MarkerRegex>> MarkerRegex::Compile(const std::string& pattern) {
  auto r = std::shared_ptr<MarkerRegex>(new MarkerRegex());
  int rc = ::regcomp(&r->re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char buf[256];
    ::regerror(rc, &r->re_, buf, sizeof buf);
    return base::Error(buf);  // nothing compiled, nothing to free
  }
  r->compiled_ = true;
  return std::shared_ptr<const MarkerRegex>(std::move(r));
}

MarkerRegex::~MarkerRegex() {
  if (compiled_) ::regfree(&re_);
}

bool MarkerRegex::Search(const std::string& text) const {
  // Matching ends at the first NUL byte in text, because regexec takes a C string.
  return ::regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace orvex::agent
