/*
 * Checks both forms of RootedPath: the one with an explicit root through a table, and the one that
 * reads the environment by changing TARNI_ROOT for the duration of the test.
 */
#include "utils/utils/config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarni::utils::config {
namespace {

// The cases cover the edges: a trailing slash on the root, the prefix with nothing after it, a
// longer name that merely starts like the prefix, and root "/".
TEST(RootedPath, ReplacesTheInstallRootOnly) {
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  } cases[] = {
      {"/opt/norvane/tarni3/zone/profile.ini", "", "/opt/norvane/tarni3/zone/profile.ini"},
      {"/opt/norvane/tarni3/zone/profile.ini", "/tmp/st", "/tmp/st/tarni3/zone/profile.ini"},
      {"/opt/norvane/tarni3/zone/profile.ini", "/tmp/st/", "/tmp/st/tarni3/zone/profile.ini"},
      {"/opt/norvane", "/tmp/st", "/tmp/st"},
      {"/opt/norvanex/a", "/tmp/st", "/opt/norvanex/a"},
      {"./config.ini", "/tmp/st", "./config.ini"},
      {"/etc/norvane/x", "/tmp/st", "/etc/norvane/x"},
      {"/opt/norvane/a", "/", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(RootedPath(c.path, c.root), c.want) << c.path << " " << c.root;
}

TEST(RootedPath, ReadsTarniRootFromTheEnvironment) {
  const char* old = std::getenv("TARNI_ROOT");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Later, old is
  // only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("TARNI_ROOT", "/srv/state", 1);
  EXPECT_EQ(RootedPath("/opt/norvane/tarni3/node/rm.sh"), "/srv/state/tarni3/node/rm.sh");
  ::unsetenv("TARNI_ROOT");
  EXPECT_EQ(RootedPath("/opt/norvane/tarni3/node/rm.sh"), "/opt/norvane/tarni3/node/rm.sh");
  ::setenv("TARNI_ROOT", "", 1);
  EXPECT_EQ(RootedPath("/opt/norvane/tarni3/node/rm.sh"), "/opt/norvane/tarni3/node/rm.sh");
  if (old) ::setenv("TARNI_ROOT", saved.c_str(), 1); else ::unsetenv("TARNI_ROOT");
}

}  // namespace
}  // namespace tarni::utils::config
