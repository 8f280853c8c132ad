/*
 * Joins and splits storage URLs by plain text search, with no decoding of escapes. ParseStorageUrl
 * checks the scheme, then cuts three parts at successive slashes and leaves the remainder whole as
 * the path, so String on its result gives back the same text.
 */
#include "wire/transfer/storage_url.h"

namespace tarni::transfer::msg {

std::string StorageUrl::String() const {
  std::string s;
  // The 6 covers "://" and the three single slashes.
  s.reserve(type.size() + zone_id.size() + node_id.size() + storage_name.size() + path.size() + 6);
  s += type;
  s += "://";
  s += zone_id;
  s += '/';
  s += node_id;
  s += '/';
  s += storage_name;
  s += '/';
  s += path;
  return s;
}

bool IsStorageType(std::string_view type) { return type == "fs" || type == "nas" || type == "s3"; }

std::optional<StorageUrl> ParseStorageUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  StorageUrl u;
  u.type = std::string(url.substr(0, sep));
  for (char c : u.type) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  std::string* parts[3] = {&u.zone_id, &u.node_id, &u.storage_name};
  for (std::string* p : parts) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    *p = std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace tarni::transfer::msg
