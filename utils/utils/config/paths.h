#pragma once
// The fixed installation paths of the system start with "/opt/norvane".
// When the environment variable TARNI_ROOT is set (and not empty), it takes
// the place of that prefix, so tests and the local stack run from a state
// folder: RootedPath("/opt/norvane/tarni3/zone/profile.ini") with
// TARNI_ROOT=/tmp/st gives "/tmp/st/tarni3/zone/profile.ini". Other paths,
// and every path when TARNI_ROOT is unset, are returned unchanged.
#include <string>
#include <string_view>

namespace tarni::utils::config {

inline constexpr std::string_view kInstallRoot = "/opt/norvane";

// The rule above, reading TARNI_ROOT from the environment at each call.
std::string RootedPath(std::string_view fixed_path);
// The same rule with an explicit root (empty: unchanged).
std::string RootedPath(std::string_view fixed_path, std::string_view root);

}  // namespace tarni::utils::config
