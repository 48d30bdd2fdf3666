#pragma once

#include <string>
#include <vector>

#include "orvex/base/result.h"

// Where a run may work. A run's `workspace` comes from the edge's callers, so
// the node decides which directories it may name: the roots given to the
// agent (--workspace-root, repeatable). Without a root no workspace is
// accepted and every program runs in the agent's own working directory.
// Paths are compared after realpath, so neither ".." nor a symlink leads out
// of a root. Pure functions (they read the file system), safe from any thread.
namespace orvex::agent {

// The roots as canonical absolute paths. Each must be an existing directory
// ("workspace root %q: %s", "workspace root %q is not a directory").
base::Result<std::vector<std::string>> ResolveWorkspaceRoots(const std::vector<std::string>& roots);

// The working directory for a run's workspace, given canonical roots: empty
// for an empty workspace (the agent's own directory); else the canonical path
// of an existing directory under one of the roots. An absolute workspace is
// taken as it is; a relative one is looked up under each root in turn.
// Errors: "workspace %q is outside the allowed roots" (also whenever no root
// is set), "workspace %q does not exist", "workspace %q is not a directory".
base::Result<std::string> ResolveWorkspace(const std::string& workspace, const std::vector<std::string>& roots);

}  // namespace orvex::agent
