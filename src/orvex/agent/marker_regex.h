#pragma once

#include <regex.h>

#include <memory>
#include <string>

#include "orvex/base/result.h"

namespace orvex::agent {

// MarkerRegex is a compiled POSIX extended regular expression for completion
// markers. Immutable after Compile; Search is safe from any thread.
class MarkerRegex {
 public:
  static base::Result<std::shared_ptr<const MarkerRegex>> Compile(const std::string& pattern);
  ~MarkerRegex();
  MarkerRegex(const MarkerRegex&) = delete;
  MarkerRegex& operator=(const MarkerRegex&) = delete;

  // True when the pattern matches somewhere in text.
  bool Search(const std::string& text) const;

 private:
  MarkerRegex() = default;
  regex_t re_{};
  bool compiled_ = false;
};

}  // namespace orvex::agent
