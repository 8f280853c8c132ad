/*
 * Swaps the installation prefix of a path for another root by comparing text alone, without
 * touching the file system.
 */
#include "utils/utils/config/paths.h"

#include <cstdlib>

namespace tarni::utils::config {

std::string RootedPath(std::string_view fixed_path, std::string_view root) {
  if (root.empty()) return std::string(fixed_path);
  if (fixed_path.substr(0, kInstallRoot.size()) != kInstallRoot) return std::string(fixed_path);
  std::string_view rest = fixed_path.substr(kInstallRoot.size());
  // Only a whole path component: "/opt/norvanex" is not under the root.
  if (!rest.empty() && rest[0] != '/') return std::string(fixed_path);
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // With root "/" the rest already brings its own slash, so keeping both would give "//a"; with no
  // rest, "/" itself is the answer.
  if (out == "/" && !rest.empty()) out.clear();
  out += rest;
  return out;
}

std::string RootedPath(std::string_view fixed_path) {
  const char* root = std::getenv("TARNI_ROOT");
  return RootedPath(fixed_path, root ? std::string_view(root) : std::string_view());
}

}  // namespace tarni::utils::config
