#pragma once
// Lexical path handling and the containment of paths taken from outside data
// (a recorded, configured or requested path) below a root folder. The
// cleaning is by text alone; JoinUnder can also refuse a path that passes
// through an existing symbolic link below the root.
#include <string>
#include <string_view>

#include "utils/utils/status/status.h"

namespace tarni::utils::path {

// Lexical cleaning: repeated and trailing slashes and "." dropped, ".."
// resolved against the element before it; at the start of an absolute path
// ".." stays at "/", at the start of a relative one it is kept. A relative
// path that cleans to nothing is ".".
std::string Clean(std::string_view path);

// `rel` cleaned as a path below some root, without its leading slashes:
// "/a/./b/../c" -> "a/c". Refused (kInvalidArgument) when a ".." climbs
// above the start or it holds a NUL byte; "" when it names the root itself.
utils::Result<std::string> CleanRelative(std::string_view rel);

// Whether `p` is `dir` or lies below it, both cleaned first and compared by
// whole elements ("/a/bc" is not below "/a/b"); `strictly` excludes `dir`
// itself. Both absolute or both relative; "/" holds every absolute path.
bool Inside(std::string_view dir, std::string_view p, bool strictly);

enum class Links {
  kRefused,  // an existing element below the root that is a symbolic link refuses the path
  kAllowed,  // by text alone
};

// `rel` (leading slashes ignored) joined under `root` (cleaned) after
// CleanRelative. Refused with kInvalidArgument when it would leave the root,
// holds a NUL byte, names the root itself without `allow_root`, or, with
// Links::kRefused, when an existing element of it below the root is a
// symbolic link (which could lead anywhere).
utils::Result<std::string> JoinUnder(const std::string& root, std::string_view rel, bool allow_root = false,
                                     Links links = Links::kRefused);

}  // namespace tarni::utils::path
