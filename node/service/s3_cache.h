#pragma once
// The node's object-storage cache records (SQLite table "s3_cache"): one row
// per resource held in an entry's cache folder while its upload runs (the
// segment id in storage mode 0, the file id in modes 1 and 2) with the bytes
// it will hold. The sums per cache folder are the cache use the node reports.
#include <cstdint>
#include <string>

#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"

namespace tarni::node::service {

utils::Status CreateS3CacheTable(utils::db::Executor& db);
// Notes the resource; an existing row keeps its values.
utils::Status InsertS3Cache(utils::db::Executor& db, const std::string& cache_path, const std::string& resource_id,
                            uint64_t size);
utils::Status DelS3Cache(utils::db::Executor& db, const std::string& resource_id);
// The rows of a file id's segments ("<file id>-<n>") in one cache folder.
utils::Status DelS3CacheOfSegments(utils::db::Executor& db, const std::string& cache_path,
                                   const std::string& file_id);
// The bytes noted for a cache folder (0 without rows).
utils::Result<uint64_t> SumS3CacheSize(utils::db::Executor& db, const std::string& cache_path);

}  // namespace tarni::node::service
