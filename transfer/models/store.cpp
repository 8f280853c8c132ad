/*
 * Gives the transfer model its database handle, its transactions and a row cache held in Redis. A
 * write calls Invalidate, which drops the cached row at once and, inside InTransaction on the same
 * thread, also notes the key in a pending list, so that the row is dropped again when the
 * transaction has ended. RedisRowCache turns rows into JSON text and back through CellsToJson and
 * CellsFromJson, and text it cannot read back counts as a miss.
 */
#include "transfer/models/store.h"

#include <nlohmann/json.hpp>

#include "utils/utils/cache/lru_cache.h"
#include "utils/utils/cache/redis.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::models {

// The cast cuts the fraction, so 12:00:00.9 becomes 12:00:00, and a time taken here still compares
// equal after a trip through a DATETIME column, which keeps whole seconds.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::seconds>(db::Clock::now()); }

namespace {
// The cache keys changed inside the transaction that runs on this thread.
thread_local std::vector<std::pair<std::string, std::string>>* t_pending = nullptr;
}  // namespace

Store::Store(std::shared_ptr<db::Database> database) : db_(std::move(database)) {}
Store::~Store() = default;

bool Store::utc() const { return db_->options().utc; }

void Store::Invalidate(std::string_view table, std::string_view id) {
  if (!cache_) return;
  cache_->Del(table, id);
  // Null outside a transaction, where the delete above is enough. The strings are copied because
  // the views need not outlive this call.
  if (t_pending) t_pending->emplace_back(std::string(table), std::string(id));
}

// fn must do its writes on the calling thread, because Invalidate finds the pending list through a
// thread-local pointer. The previous pointer is put back afterwards, so a nested call collects its
// own keys and the outer list is then in use again.
Status Store::InTransaction(const std::function<Status(db::Tx&)>& fn) {
  std::vector<std::pair<std::string, std::string>> pending;
  auto* outer = t_pending;
  t_pending = &pending;
  Status result;
  db::Status st = db_->InTransaction([&](db::Tx& tx) -> db::Status {
    result = fn(tx);
    if (!result.ok()) {
      // Keep the model's error; the database layer only needs to roll back.
      return db::Error{db::ErrorKind::kTransaction, 0, "rolled back"};
    }
    return {};
  });
  t_pending = outer;
  // Before the commit another reader could have loaded the old row into the cache again, so the
  // keys are dropped a second time. This also runs after a rollback, where it only costs a reload.
  if (cache_)
    for (const auto& [table, id] : pending) cache_->Del(table, id);
  if (!result.ok()) return result;
  return Status(st);
}

// ------------------------------------------------------------ Redis row cache

namespace {

// Text cells are kept in hexadecimal: any bytes survive the JSON text of the
// cache, also bytes that are not UTF-8.
std::string Hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    // The high four bits come first: byte 0xAF gives "af". The loop variable is unsigned so that
    // bytes above 127 cannot give a negative index.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> Unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

// Cells as a JSON list of [type, value] pairs, so that a cached row reads
// back exactly as the database gave it.
nlohmann::json CellsToJson(const db::Row& row) {
  nlohmann::json cells = nlohmann::json::array();
  for (const db::Value& v : row.cells()) {
    using T = db::Value::Type;
    switch (v.type()) {
      case T::kNull: cells.push_back(nullptr); break;
      case T::kInt: cells.push_back({"i", v.int_value()}); break;
      case T::kUInt: cells.push_back({"u", v.uint_value()}); break;
      case T::kDouble: cells.push_back({"d", v.double_value()}); break;
      case T::kText: cells.push_back({"s", Hex(v.text())}); break;
      case T::kTime: cells.push_back({"t", v.int_value()}); break;
      case T::kCivil: {
        const auto& c = v.civil();
        cells.push_back({"c", {c.year, c.month, c.day, c.hour, c.minute, c.second, c.micro}});
        break;
      }
    }
  }
  return cells;
}

std::optional<std::vector<db::Value>> CellsFromJson(const nlohmann::json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<db::Value> out;
  out.reserve(j.size());
  for (const auto& c : j) {
    if (c.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!c.is_array() || c.size() != 2 || !c[0].is_string()) return std::nullopt;
    const std::string& t = c[0].get_ref<const std::string&>();
    const auto& v = c[1];
    // The JSON parser keeps 5 as unsigned and -5 as signed; is_number_integer accepts both, so a
    // positive "i" cell passes, while a negative "u" cell is refused.
    if (t == "i" && v.is_number_integer()) out.emplace_back(static_cast<long long>(v.get<int64_t>()));
    else if (t == "u" && v.is_number_unsigned()) out.emplace_back(static_cast<unsigned long long>(v.get<uint64_t>()));
    else if (t == "d" && v.is_number()) out.emplace_back(v.get<double>());
    else if (t == "s" && v.is_string()) {
      auto text = Unhex(v.get_ref<const std::string&>());
      if (!text) return std::nullopt;
      out.emplace_back(std::move(*text));
    }
    else if (t == "t" && v.is_number_integer()) out.emplace_back(TimePoint(std::chrono::seconds(v.get<int64_t>())));
    else if (t == "c" && v.is_array() && v.size() == 7) {
      db::CivilTime ct{v[0].get<int>(), v[1].get<int>(), v[2].get<int>(), v[3].get<int>(),
                       v[4].get<int>(), v[5].get<int>(), v[6].get<int>()};
      out.emplace_back(ct);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

class RedisRowCache final : public RowCache {
 public:
  RedisRowCache(std::shared_ptr<utils::cache::RedisPool> pool, int size)
      : lru_(utils::cache::NewLRUCache(
            std::make_shared<utils::cache::RedisCache>(std::move(pool), utils::cache::RedisCache::kDefaultKey),
            size)) {}

  std::optional<db::Row> Get(std::string_view table, std::string_view id) override {
    auto text = lru_->Get(Key(table, id));
    if (!text) return std::nullopt;
    try {
      // With exceptions switched off, malformed text gives a discarded value; the catch below is
      // for values of an unexpected type, such as a column name that is not a string.
      nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return std::nullopt;
      const auto& cols = j["columns"];
      auto cells = CellsFromJson(j["cells"]);
      // A cell belongs to the column at the same position, so lists of unequal length cannot form
      // a row.
      if (!cells || !cols.is_array() || cols.size() != cells->size()) return std::nullopt;
      auto meta = std::make_shared<db::RowMeta>();
      for (const auto& c : cols) meta->columns.push_back(c.get<std::string>());
      meta->utc = j.value("utc", false);
      return db::Row(std::move(meta), std::move(*cells));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void Put(std::string_view table, std::string_view id, const db::Row& row) override {
    if (!row.meta()) return;
    nlohmann::json j;
    j["columns"] = row.meta()->columns;
    j["utc"] = row.meta()->utc;
    j["cells"] = CellsToJson(row);
    if (auto e = lru_->Put(Key(table, id), j); !e.ok()) TLOG_WARNING << "row cache put: " << e.error().message;
  }

  void Del(std::string_view table, std::string_view id) override {
    if (auto e = lru_->Del(Key(table, id)); !e.ok()) TLOG_WARNING << "row cache delete: " << e.error().message;
  }

 private:
  // Row 42 of package is kept under "package:42"; the table name keeps equal ids of different
  // tables apart.
  static std::string Key(std::string_view table, std::string_view id) {
    std::string k(table);
    k += ':';
    k += id;
    return k;
  }
  std::unique_ptr<utils::cache::LRUCache> lru_;
};

}  // namespace

// Without a pool the result is null, and a Store with a null cache skips its invalidation.
std::shared_ptr<RowCache> InitRedisCache(std::shared_ptr<utils::cache::RedisPool> pool, int size) {
  if (!pool) return nullptr;
  return std::make_shared<RedisRowCache>(std::move(pool), size);
}

void CacheTables(Store& store, std::shared_ptr<RowCache> cache) { store.AttachCache(std::move(cache)); }

}  // namespace tarni::transfer::models
