// Which directories a run's workspace may name: the roots, after realpath.

#include "orvex/agent/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace orvex::agent {
namespace {

namespace fs = std::filesystem;

// base/root/{proj/, file, inner -> proj, up -> ../outside, loop -> loop}
// base/outside/secret/, base/rootx/ (a sibling whose name starts like root)
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvex-ws-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Results are compared as resolved paths, so the base must be resolved as well; otherwise the
    // expected strings would differ wherever /tmp is itself a symlink.
    base_ = fs::canonical(tmpl).string();
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/proj");
    fs::create_directories(base_ + "/outside/secret");
    fs::create_directories(base_ + "/rootx");
    std::ofstream(root_ + "/file") << "x";
    fs::create_directory_symlink(root_ + "/proj", root_ + "/inner");
    // A relative link target is resolved from the directory holding the link, so this one leads to
    // base/outside.
    fs::create_directory_symlink("../outside", root_ + "/up");
    // The link names itself, so resolving it can never finish; the table expects this to be
    // reported as "does not exist".
    fs::create_symlink(root_ + "/loop", root_ + "/loop");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, root_;
};

// Symlinks are followed before ".." is applied. For root/up/../missing, up leads to base/outside,
// ".." to base, and the result base/missing is outside; cleaning the text first would give
// root/missing and the wrong error. Being outside also takes precedence over being absent, so
// "/nonexistent/dir" is reported as outside and the text tells nothing about what exists beyond
// the roots.
TEST_F(WorkspaceTest, OnlyDirectoriesUnderARootAfterRealpath) {
  const std::string outside = "is outside the allowed roots";
  struct Case {
    // An empty name is accepted and gives an empty result, not the root. A relative name is looked
    // up under the root, so "proj" gives root/proj.
    std::string workspace;
    std::string want;   // the working directory, when accepted
    std::string error;  // the end of the error text, when refused
  } cases[] = {
      {"", "", ""},
      {root_, root_, ""},
      {root_ + "/proj", root_ + "/proj", ""},
      {root_ + "/proj/", root_ + "/proj", ""},
      {"proj", root_ + "/proj", ""},
      {root_ + "/inner", root_ + "/proj", ""},                      // a symlink that stays inside
      {root_ + "/proj/../proj", root_ + "/proj", ""},
      {"/etc", "", outside},
      {"/", "", outside},
      {root_ + "/..", "", outside},
      {root_ + "/../outside/secret", "", outside},                  // ".." out of the root
      {root_ + "/proj/../../outside", "", outside},
      {"../outside", "", outside},                                  // a relative name climbing out
      {"proj/../../outside/secret", "", outside},
      {root_ + "/up", "", outside},                                 // a symlink out of the root
      {root_ + "/up/secret", "", outside},
      {"up/secret", "", outside},
      {root_ + "/inner/../../outside", "", outside},
      {base_ + "/rootx", "", outside},                              // shares the root's prefix only
      {root_ + "/up/missing", "", outside},                         // no probing behind a symlink
      {root_ + "/up/../missing", "", outside},
      {"/nonexistent/dir", "", outside},
      {root_ + "/missing", "", "does not exist"},
      {"missing", "", "does not exist"},
      {root_ + "/file", "", "is not a directory"},
      {root_ + "/loop", "", "does not exist"},
      {root_ + "/proj" + std::string(1, '\0') + "/../../outside", "", outside},  // a NUL would cut the path
  };
  // The entry with a NUL needs the full std::string to be examined: a C string call would see just
  // root/proj, which is a valid directory, and accept it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    auto got = ResolveWorkspace(c.workspace, {root_});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed operands are evaluated only when the assertion fails, so the value is read
      // here just when there is one, and likewise the error in the branch above.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(got.error().Message().ends_with(c.error)) << got.error().Message();
      EXPECT_TRUE(got.error().Message().starts_with("workspace \"")) << got.error().Message();
    }
  }
}

// An empty list of roots allows nothing, rather than everything: root_ and /tmp both exist and are
// still refused. The empty workspace names no directory and therefore stays acceptable.
TEST_F(WorkspaceTest, WithoutRootsEveryWorkspaceIsRefused) {
  for (const std::string& ws : {root_, std::string("/tmp"), std::string("proj")}) {
    SCOPED_TRACE(ws);
    auto got = ResolveWorkspace(ws, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "workspace \"" + ws + "\" is outside the allowed roots");
  }
  auto none = ResolveWorkspace("", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

// The name exists under the second root only, so its absence under the first must not end the
// search with an error.
TEST_F(WorkspaceTest, ARelativeNameIsLookedUpUnderEachRoot) {
  fs::create_directories(base_ + "/outside/only-here");
  auto got = ResolveWorkspace("only-here", {root_, base_ + "/outside"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, base_ + "/outside/only-here");
}

TEST_F(WorkspaceTest, RootsMustBeDirectoriesAndAreMadeCanonical) {
  auto ok = ResolveWorkspaceRoots({root_ + "/inner", root_ + "/../root"});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The order of the input is kept: inner resolves to root/proj and root/../root to root.
  EXPECT_EQ(*ok, (std::vector<std::string>{root_ + "/proj", root_}));
  struct Case {
    std::string root, error;
  } cases[] = {
      {root_ + "/missing", "workspace root \"" + root_ + "/missing\": No such file or directory"},
      {root_ + "/file", "workspace root \"" + root_ + "/file\" is not a directory"},
      {"", "workspace root \"\": empty path"},
  };
  // Each unusable root is passed alone, so the error can come from no other entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto got = ResolveWorkspaceRoots({c.root});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace orvex::agent
