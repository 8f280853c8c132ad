/*
 * Stores, deletes and sums the cache rows through the caller's executor, keeping no state of its
 * own. The UNIQUE resource_id decides what counts as a duplicate, and the index on cache_path
 * serves the lookups by folder. A failing statement ends the call with its error.
 */
#include "node/service/s3_cache.h"

namespace tarni::node::service {

utils::Status CreateS3CacheTable(utils::db::Executor& db) {
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS s3_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, resource_id TEXT UNIQUE, "
        "size UNSIGNED BIG INT, cache_path TEXT, create_at DATETIME, update_at DATETIME)",
        "CREATE INDEX IF NOT EXISTS idx_s3_cache_cache_path ON s3_cache (cache_path)"}) {
    if (auto r = db.Exec(sql); !r.ok()) return r.error();
  }
  return utils::Status::Ok();
}

utils::Status InsertS3Cache(utils::db::Executor& db, const std::string& cache_path, const std::string& resource_id,
                            uint64_t size) {
  // One statement, so two connections noting the same resource at once
  // leave one row (the first) and no error.
  auto ins = db.Exec(
      "INSERT INTO s3_cache (resource_id, size, cache_path, create_at, update_at) "
      "VALUES (?, ?, ?, datetime('now'), datetime('now')) ON CONFLICT(resource_id) DO NOTHING",
      {resource_id, size, cache_path});
  if (!ins.ok()) return ins.error();
  return utils::Status::Ok();
}

utils::Status DelS3Cache(utils::db::Executor& db, const std::string& resource_id) {
  if (auto r = db.Exec("DELETE FROM s3_cache WHERE resource_id=?", {resource_id}); !r.ok()) return r.error();
  return utils::Status::Ok();
}

utils::Status DelS3CacheOfSegments(utils::db::Executor& db, const std::string& cache_path,
                                   const std::string& file_id) {
  // The prefix is compared as text (the file id's characters are no
  // pattern), and only digits may follow it.
  const std::string prefix = file_id + "-";
  // For file id "ab" the prefix is "ab-", 3 characters long. "ab-12" goes: its first 3 characters
  // match, it is longer than 3, and the rest from position 4 (SQLite counts from 1) is "12". "ab-"
  // fails the length test, without which an empty rest would pass the GLOB, and "ab-1x" fails on
  // the x.
  auto r = db.Exec(
      "DELETE FROM s3_cache WHERE cache_path=? AND substr(resource_id, 1, ?)=? AND "
      "length(resource_id)>? AND substr(resource_id, ?) NOT GLOB '*[^0-9]*'",
      {cache_path, int64_t(prefix.size()), prefix, int64_t(prefix.size()), int64_t(prefix.size() + 1)});
  if (!r.ok()) return r.error();
  return utils::Status::Ok();
}

utils::Result<uint64_t> SumS3CacheSize(utils::db::Executor& db, const std::string& cache_path) {
  // SUM over no rows gives NULL, which COALESCE turns into 0.
  auto rows = db.Query("SELECT COALESCE(SUM(size), 0) FROM s3_cache WHERE cache_path=?", {cache_path});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return uint64_t(0);
  return (*rows)[0].UInt64(0);
}

}  // namespace tarni::node::service
