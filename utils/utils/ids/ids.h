#pragma once
// The record ids the programs exchange: 24 hexadecimal digits (the object
// ids of users, workspaces, zones, packages, files and tasks). An id that
// passes is also one plain path element and one Redis key part without
// pattern characters, so callers may build folder names and keys from it.
#include <string_view>

namespace tarni::utils {

enum class HexCase {
  kLower,  // 0-9 and a-f only: the form the ids are made in
  kAny,    // a-f or A-F
};

// True for exactly 24 hexadecimal digits of the given case.
bool IsObjectId(std::string_view id, HexCase letters = HexCase::kLower);

}  // namespace tarni::utils
