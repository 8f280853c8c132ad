#include "utils/utils/ids/ids.h"

namespace tarni::utils {

bool IsObjectId(std::string_view id, HexCase letters) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (c >= '0' && c <= '9') continue;
    if (c >= 'a' && c <= 'f') continue;
    if (letters == HexCase::kAny && c >= 'A' && c <= 'F') continue;
    return false;
  }
  return true;
}

}  // namespace tarni::utils
