#pragma once
// Provisioning of a zone's database: the config row "zone" ({"id","key"},
// equal to the manager's zone row {id, secret_key}), one manage_center row
// per transfer service (codename = its manager code name, url = its base
// URL) and the buckets of the external scheduler. Rows are written again on
// a second run (same codename, same bucket id), never duplicated.
#include <string>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::zone::tools {

struct Center {
  std::string codename, url, description;
};

struct Provision {
  std::string zone_id;   // 24 hexadecimal digits
  std::string zone_key;  // not empty
  std::vector<Center> centers;
  std::vector<std::string> buckets;  // bucket ids, enabled
};

// Reads "--id HEX --key-file PATH --center CODENAME=URL ... --bucket ID ..."
// (the key is read from a file so that it never shows in a process list).
utils::Result<Provision> ParseArgs(const std::vector<std::string>& args);

// Syncs the zone's tables (and the bucket table) and writes the rows.
utils::Status Apply(utils::db::Database& d, const Provision& p);

}  // namespace tarni::zone::tools
