/*
 * Checks path cleaning, containment and joining with tables of inputs and expected results. The
 * first four tests compare text results; the join table runs in both link modes, which must agree
 * there. The last test builds real folders and symbolic links, where the two modes differ. Failure
 * messages carry the inputs, so a failing row can be found without a debugger.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "utils/utils/path/path.h"

namespace tarni::utils::path {
namespace {

TEST(Clean, Table) {
  struct Case {
    // The rows cover both fates of a ".." with nothing before it: "/../.." stays at "/", while
    // "../a" keeps it.
    std::string in, out;
  } cases[] = {
      {"/a/b", "/a/b"},       {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../..", "/"},  {"/", "/"},
      {"", "."},              {".", "."},         {"a/b/", "a/b"},         {"a/..", "."},    {"../a", "../a"},
      {"a/../../b", "../b"},  {"//a", "/a"},      {"/a/b/..", "/a"},       {"./a/./", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST(CleanRelative, Table) {
  struct Case {
    // A std::string and not a char pointer, so that the row with a NUL can be built with an
    // explicit length of 3; a plain literal would end at the NUL.
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"a/b", true, "a/b"},     {"/a/./b/../c", true, "a/c"}, {"//a//", true, "a"},  {"", true, ""},
      {"a/..", true, ""},       {"/", true, ""},              {"..", false, ""},     {"a/../..", false, ""},
      {"../a", false, ""},      {"a/../../a", false, ""},     {std::string("a\0b", 3), false, ""},
  };
  for (const auto& c : cases) {
    auto r = CleanRelative(c.in);
    // Asserted because the result is dereferenced below when the row expects success. For a
    // refused row the out column is not looked at.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Inside, Table) {
  struct Case {
    std::string dir, p;
    // The two columns differ exactly in the rows where both paths clean to the same text, such as
    // "/m" and "/m/a/..".
    bool inside, strictly;  // without and with `strictly`
  } cases[] = {
      {"/m", "/m/a", true, true},
      {"/m", "/m", true, false},
      {"/m/", "/m", true, false},          // trailing slashes
      {"/m", "/m/a/", true, true},
      {"/m/", "/m/a", true, true},
      {"/a/b", "/a/bc", false, false},     // a prefix of the text is not a folder above
      {"/a/b", "/a/b/c", true, true},
      {"/a/bc", "/a/b", false, false},
      {"/m", "/mx/a", false, false},
      {"/m", "/m/../x", false, false},     // "..": cleaned first
      {"/m", "/m/a/..", true, false},
      {"/m", "/m/a/../b", true, true},
      {"/", "/", true, false},
      {"/", "/a", true, true},
      {"/m", "m/a", false, false},         // relative against absolute
      {"/m", "", false, false},            // empty
      {"", "", true, false},
      {".", "a", true, true},
      {".", "../a", false, false},
      {"a", "a/b", true, true},
      {"a", "ab", false, false},
  };
  for (const auto& c : cases) {
    // Cleaning comes before comparing, so "/m/../x" is judged as "/x" and lies outside "/m"
    // although its text starts with it.
    EXPECT_EQ(Inside(c.dir, c.p, false), c.inside) << c.dir << " " << c.p;
    EXPECT_EQ(Inside(c.dir, c.p, true), c.strictly) << c.dir << " " << c.p;
  }
}

TEST(JoinUnder, Table) {
  struct Case {
    std::string root, rel;
    bool allow_root;
    bool ok;
    std::string out;
  } cases[] = {
      {"/m", "a/b", false, true, "/m/a/b"},
      {"/m/", "a//b/", false, true, "/m/a/b"},     // trailing slashes
      {"/m", "/a", false, true, "/m/a"},           // an absolute path is taken below the root
      {"/m", "a/../b", false, true, "/m/b"},
      {"/m", "../x", false, false, ""},            // leaves the root
      {"/m", "a/../../m/x", false, false, ""},     // climbs out, even to come back in
      {"/m", "..", true, false, ""},
      {"/m", "", false, false, ""},                // empty: the root itself
      {"/m", "", true, true, "/m"},
      {"/m", "a/..", true, true, "/m"},
      {"/m", ".", false, false, ""},
      {"/", "a", false, true, "/a"},
      {"/a/b", "../bc", false, false, ""},         // a neighbour sharing the prefix
      {"/m", std::string("a\0b", 3), false, false, ""},
  };
  for (const auto& c : cases) {
    // Refusals in this table come from the text, so the link mode must not change them. With
    // kRefused the function still looks up real paths such as /m/a, so the accepted rows rely on
    // none of those being a symbolic link.
    for (Links l : {Links::kRefused, Links::kAllowed}) {
      auto r = JoinUnder(c.root, c.rel, c.allow_root, l);
      ASSERT_EQ(r.ok(), c.ok) << c.root << " " << c.rel;
      if (c.ok) {
        EXPECT_EQ(*r, c.out) << c.root << " " << c.rel;
      }
      if (!c.ok) {
        // The kind is checked too, since callers are promised kInvalidArgument for each of these
        // refusals.
        EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
      }
    }
  }
}

TEST(JoinUnder, SymbolicLinksBelowTheRoot) {
  namespace fs = std::filesystem;
  // A writable array, because mkdtemp replaces the X characters in place and returns a pointer to
  // this same buffer.
  char tmpl[] = "/tmp/tarni-path-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "real/sub");
  // The link leads to a folder inside the same root, yet it is still refused: the rule looks at
  // whether an element is a link, not at where it leads.
  fs::create_directory_symlink(root / "real", root / "link");
  // The root itself may be reached through a link; elements below it may not.
  fs::create_directory_symlink(root, root.string() + "-alias");
  struct Case {
    std::string root, rel;
    // Whether the join is expected to succeed with kRefused and with kAllowed, in that order.
    bool refused_ok, allowed_ok;
  } cases[] = {
      {root.string(), "real/sub/x", true, true},
      {root.string(), "link", false, true},
      {root.string(), "link/sub/x", false, true},
      {root.string(), "missing/link", true, true},  // elements that do not exist yet
      {root.string() + "-alias", "real/sub", true, true},
  };
  for (const auto& c : cases) {
    // Only elements appended below the root are looked up, so the root given through its alias
    // passes. "missing/link" passes as well: the link lies directly under the root, and nothing
    // exists below "missing".
    EXPECT_EQ(JoinUnder(c.root, c.rel, false, Links::kRefused).ok(), c.refused_ok) << c.rel;
    EXPECT_EQ(JoinUnder(c.root, c.rel, false, Links::kAllowed).ok(), c.allowed_ok) << c.rel;
  }
  // remove deletes the alias itself and not the folder it points to, and remove_all likewise
  // deletes the inner link without following it.
  fs::remove(root.string() + "-alias");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarni::utils::path
