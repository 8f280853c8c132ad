#pragma once
// The transfer data model's database handle, error form and the optional
// row cache.
//
// Every operation of the model takes the Store; one that is given a
// transaction (a db::Executor that is a db::Tx) runs its statement inside it
// and never begins, commits or rolls it back. A lookup that finds no row
// fails with kNotFound, "model not existed" (IsNotExist); any other database
// error is passed on unchanged.
//
//   auto opened = db::Database::Open("mysql", source, {.utc = utc});
//   models::Store store(std::move(*opened));
//   if (auto s = models::SyncTables(store); !s.ok()) ... s.error().message ...
//   auto pkg = models::GetPackage(store, id);
//   if (!pkg.ok() && models::IsNotExist(pkg.error())) ...
//   auto st = store.InTransaction([&](db::Tx& tx) -> models::Status {
//     if (auto s = models::PackageSoftDelete(store, tx, id, user); !s.ok()) return s;
//     return models::PackageJobsSoftDelete(store, tx, id);
//   });
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/db/fields.h"

namespace tarni::utils::cache {
class RedisPool;
}

namespace tarni::transfer::models {

namespace db = tarni::utils::db;

using TimePoint = db::TimePoint;
// A nullable DATETIME column: none is NULL.
using Time = std::optional<TimePoint>;

// The current time in whole seconds.
TimePoint Now();

// The model reports in the common status form of utils/status. A lookup that
// finds no row fails with kind kNotFound and the text "model not existed"
// (IsNotExist); a request the model refuses is kInvalidArgument, its `code`
// the service error code the caller answers with when the model names one;
// database errors pass unchanged (kDuplicate, kStatement ...).
using Error = utils::Error;
using ErrorKind = utils::ErrorKind;
using Status = utils::Status;
template <class T>
using Result = utils::Result<T>;

inline constexpr const char* kErrNotExistText = "model not existed";

inline Error NotExistError() { return Error::NotFound(kErrNotExistText); }
inline bool IsNotExist(const utils::Error& e) { return e.kind == ErrorKind::kNotFound; }

class RowCache;

class Store {
 public:
  explicit Store(std::shared_ptr<db::Database> database);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  db::Database& db() { return *db_; }
  const std::shared_ptr<db::Database>& database() const { return db_; }
  bool utc() const;

  // The row cache, when one is attached (CacheTables); null otherwise.
  RowCache* cache() const { return cache_.get(); }
  void AttachCache(std::shared_ptr<RowCache> cache) { cache_ = std::move(cache); }

  // Runs fn in a transaction of the database: committed when fn returns ok,
  // rolled back otherwise. Cached rows that the statements inside changed
  // are dropped from the row cache once more after the commit, so that no
  // reader can keep a row it read between the statement and the commit.
  Status InTransaction(const std::function<Status(db::Tx&)>& fn);

  // Used by the operations: drop the cached row `table`/`id` now and, inside
  // InTransaction, again after the commit.
  void Invalidate(std::string_view table, std::string_view id);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<RowCache> cache_;
};

// The row cache of the model: rows of package, file, file_job and task
// kept by primary key in a least-recently-used cache whose entries live in
// the Redis hash "xormRedis" and go 3600 s after their last use. Only the
// transfer service writes these tables, and every write drops the cached row
// (all instances share the hash). server_config, which the manager writes,
// is always read from the database.
class RowCache {
 public:
  virtual ~RowCache() = default;
  virtual std::optional<db::Row> Get(std::string_view table, std::string_view id) = 0;
  virtual void Put(std::string_view table, std::string_view id, const db::Row& row) = 0;
  virtual void Del(std::string_view table, std::string_view id) = 0;
};

// The Redis-backed cache of at most `size` entries (InitRedisCache).
std::shared_ptr<RowCache> InitRedisCache(std::shared_ptr<utils::cache::RedisPool> pool, int size);
// Attaches the cache to the store's cached tables (CacheTables).
void CacheTables(Store& store, std::shared_ptr<RowCache> cache);

// Paging of the listing queries: PerSize rows of page No (from 1); the
// counting queries write the number of matching rows to total_num.
struct Pagination {
  int64_t per_size = 0;
  int64_t no = 1;
  int64_t total_num = 0;
  db::Page page() const { return db::Page{per_size, no}; }
};

// Keyset paging for the walks over a whole table (pollers): rows ordered by
// id, at most `limit` rows with an id greater than `after_id`. Rows that
// leave the set while the walk runs do not make it skip others.
struct IdPage {
  std::string after_id;  // "" for the first page
  int64_t limit = 100;
};

}  // namespace tarni::transfer::models
