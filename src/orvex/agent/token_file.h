#pragma once

#include <cstddef>
#include <string>

#include "orvex/base/result.h"

// The agent's registration token file. Like ssh with a private key, the agent
// refuses a token file that group or others may access: whoever reads the
// token can register as this node. Safe from any thread.
namespace orvex::agent {

// The most a token file may hold.
inline constexpr size_t kTokenFileLimit = 64 * 1024;

// The file's content without surrounding white space. Errors: "cannot read
// token file %q: %s", "token file %q is larger than 64 KiB", and, unless
// allowOpen, "token file %q is accessible by group or others (mode 0644):
// chmod 600 it, or pass --allow-open-token-file". The token itself is never
// part of an error.
base::Result<std::string> ReadTokenFile(const std::string& path, bool allowOpen);

}  // namespace orvex::agent
