/*
 * Resolves directory names to canonical paths and accepts a workspace only when the resolved path
 * lies under a root. ResolveWorkspace compares paths as plain text, so its roots must already have
 * gone through ResolveWorkspaceRoots. It tries its candidates in order and remembers why they
 * failed, to choose the error at the end.
 */
#include "orvex/agent/workspace.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

// The canonical path, or nothing when a component does not exist (errno set).
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The character after the prefix must be a slash: for root /srv/a, /srv/ab has 'b' there and is
// refused. Root "/" needs its own case, since /srv has 's' after that prefix.
bool under(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with("/");
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

bool underAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (under(path, r)) return true;
  }
  return false;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The first bad root fails the whole call; order and duplicates are kept.
base::Result<std::vector<std::string>> ResolveWorkspaceRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    auto real = r.empty() ? std::nullopt : realPath(r);
    if (!real) {
      return base::Error(fmt::format("workspace root {}: {}", base::Quote(r),
                                     r.empty() ? "empty path" : std::strerror(errno)));
    }
    if (!isDir(*real)) return base::Error(fmt::format("workspace root {} is not a directory", base::Quote(r)));
    out.push_back(std::move(*real));
  }
  return out;
}

// A NUL is refused up front because c_str() would end the path there and a shorter name would be
// resolved.
base::Result<std::string> ResolveWorkspace(const std::string& workspace, const std::vector<std::string>& roots) {
  if (workspace.empty()) return std::string();
  auto outside = [&] {
    return base::Error(fmt::format("workspace {} is outside the allowed roots", base::Quote(workspace)));
  };
  // Nothing is looked up on disk for a workspace no root can hold.
  if (roots.empty() || workspace.find('\0') != std::string::npos) return outside();
  std::vector<std::string> candidates;
  if (workspace.front() == '/') {
    candidates.push_back(workspace);
  } else {
    for (const auto& r : roots) candidates.push_back(r + "/" + workspace);
  }
  bool missingInside = false;
  bool notDirInside = false;
  for (const auto& c : candidates) {
    auto real = realPath(c);
    if (!real) {
      // Reported as missing only when its deepest existing ancestor lies
      // under a root, so nothing outside the roots can be probed.
      std::filesystem::path p(c);
      // Climbs until an ancestor resolves, at the latest "/": with root /srv/a, a missing
      // /srv/a/x/y goes to /srv/a/x, then /srv/a, which counts as inside.
      while (!real && p.has_relative_path()) {
        p = p.parent_path();
        real = realPath(p.string());
      }
      missingInside = missingInside || (real && underAny(*real, roots));
      continue;
    }
    // Any root will do, so a symlink from one root into another is accepted.
    if (!underAny(*real, roots)) continue;
    if (isDir(*real)) return *real;
    notDirInside = true;
  }
  if (notDirInside) return base::Error(fmt::format("workspace {} is not a directory", base::Quote(workspace)));
  if (missingInside) return base::Error(fmt::format("workspace {} does not exist", base::Quote(workspace)));
  return outside();
}

}  // namespace orvex::agent
