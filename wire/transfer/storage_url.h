#pragma once
// The storage URL of a stored file: "<type>://<zone id>/<node id>/<storage
// name>/<path inside the storage>", made by the node that stores the file and
// kept by the transfer service as the file's storage. The zone reads the
// type, zone id, node id and storage name from it; the transfer service
// groups files by the zone id.
#include <optional>
#include <string>
#include <string_view>

namespace tarni::transfer::msg {

struct StorageUrl {
  std::string type;          // "fs", "nas" or "s3"
  std::string zone_id;
  std::string node_id;
  std::string storage_name;
  std::string path;          // may be empty, may hold "/"

  // "%s://%s/%s/%s/%s" of the five parts.
  std::string String() const;
};

// True for "fs", "nas" and "s3".
bool IsStorageType(std::string_view type);

// Parses a storage URL. The scheme, zone id, node id and storage name must be
// non-empty and the path part must be present (an empty last part after the
// storage name is allowed: "fs://z/n/s/"). Returns none otherwise. The type is
// not restricted here; callers that need a known type test IsStorageType.
std::optional<StorageUrl> ParseStorageUrl(std::string_view url);

}  // namespace tarni::transfer::msg
