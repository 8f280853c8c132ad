#pragma once
// The node's deletion records (SQLite table "deletion"): the packages whose
// files the node removed, each once; rows older than 180 days are purged at
// later removals.
#include <string>

#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::node::service {

utils::Status CreateDeletionTable(utils::db::Executor& db);
// Notes the resource (an existing row stays as it is); with `purge` also
// deletes the rows created 180 days ago or earlier.
utils::Status CreateDeletion(utils::db::Executor& db, const std::string& resource_id,
                             const std::string& resource_type, bool purge);

}  // namespace tarni::node::service
