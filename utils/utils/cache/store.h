#pragma once
// Values kept in Redis hashes: the codec and store interfaces, `RedisMap`
// (one hash as a key-value map of JSON texts) and `RedisCache` (one hash as
// the row and query cache of the object mapper).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "utils/utils/cache/redis.h"

namespace tarni::utils::cache {

class Codec {
 public:
  virtual ~Codec() = default;
  virtual Result<std::string> Decode(std::string bytes) const = 0;
  virtual Result<std::string> Encode(const nlohmann::json& value) const = 0;
};

// Encode: the JSON text of the value (text that is not valid UTF-8 is an
// error). Decode: the stored bytes unchanged; callers parse the JSON.
class JsonCodec : public Codec {
 public:
  Result<std::string> Decode(std::string bytes) const override;
  Result<std::string> Encode(const nlohmann::json& value) const override;
};

class CacheStore {
 public:
  virtual ~CacheStore() = default;
  virtual Status Del(const std::string& key) = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Put(const std::string& key, const nlohmann::json& value) = 0;
  // The values of several keys, in key order, none for an absent key; a
  // failed read fails the whole call. The default reads them one by one.
  virtual Result<std::vector<std::optional<std::string>>> GetMany(const std::vector<std::string>& keys);

  // Use by several processes at once. A shared store keeps one last-use
  // stamp per entry, taken from the server's clock, that every user updates;
  // an entry is stale only when no user touched it for `idle`. The defaults
  // suit a store used by one process.
  //
  // Reads the value and stamps its use. A stale entry is deleted instead and
  // answered as kNotFound, as is an absent one.
  virtual Result<std::string> GetShared(const std::string& key, std::chrono::milliseconds idle) {
    return Get(key);
  }
  // Writes the value and stamps its use.
  virtual Status PutShared(const std::string& key, const nlohmann::json& value) { return Put(key, value); }
  // Deletes the entry only when no user touched it within `idle`; the value
  // tells whether it was deleted.
  virtual Result<bool> DelIfIdle(const std::string& key, std::chrono::milliseconds idle) {
    Status st = Del(key);
    if (!st.ok()) return st.error();
    return true;
  }
  // Deletes up to `limit` stale entries that may be indexed by no user,
  // visiting a part of the store per call; returns how many went.
  virtual Result<int> SweepIdle(std::chrono::milliseconds idle, int limit) { return 0; }

  // GetShared and PutShared as commands of a batch: the handler gets the
  // outcome when the batch has run. A store without Redis commands answers
  // at once, before the batch runs.
  using GetHandler = std::function<void(Result<std::string>)>;
  using PutHandler = std::function<void(Status)>;
  virtual void GetSharedIn(RedisBatch& batch, const std::string& key, std::chrono::milliseconds idle,
                           GetHandler done) {
    done(GetShared(key, idle));
  }
  virtual void PutSharedIn(RedisBatch& batch, const std::string& key, const nlohmann::json& value,
                           PutHandler done) {
    done(PutShared(key, value));
  }
};

// One Redis hash as a map. The shared last-use stamps live in the hash
// "<name>:lastuse" (field: the key, value: milliseconds of the server clock).
class RedisMap : public CacheStore {
 public:
  RedisMap(std::shared_ptr<RedisPool> pool, std::string name, std::shared_ptr<Codec> codec);

  // HGET name key; an absent field is kNotFound ("not found").
  Result<std::string> Get(const std::string& key) override;
  // Encodes first (an encoding error touches nothing), then HSET.
  Status Put(const std::string& key, const nlohmann::json& value) override;
  // One HMGET.
  Result<std::vector<std::optional<std::string>>> GetMany(const std::vector<std::string>& keys) override;
  // HDEL of the field and of its stamp.
  Status Del(const std::string& key) override;
  Result<bool> IsExist(const std::string& key);
  // Deletes the hash and its stamps.
  Status ClearAll();

  Result<std::string> GetShared(const std::string& key, std::chrono::milliseconds idle) override;
  Status PutShared(const std::string& key, const nlohmann::json& value) override;
  Result<bool> DelIfIdle(const std::string& key, std::chrono::milliseconds idle) override;
  Result<int> SweepIdle(std::chrono::milliseconds idle, int limit) override;
  void GetSharedIn(RedisBatch& batch, const std::string& key, std::chrono::milliseconds idle,
                   GetHandler done) override;
  // An encoding error is answered at once and adds no command.
  void PutSharedIn(RedisBatch& batch, const std::string& key, const nlohmann::json& value,
                   PutHandler done) override;

  const std::string& name() const { return name_; }
  const std::string& stamps_name() const { return stamps_; }

 private:
  std::shared_ptr<RedisPool> pool_;
  std::string name_;
  std::string stamps_;
  std::shared_ptr<Codec> codec_;
  std::mutex mu_;
  std::string cursor_ = "0";  // HSCAN position of SweepIdle
};

// A map over `pool` with the JSON codec; null without a pool.
std::shared_ptr<RedisMap> NewRedisMap(std::shared_ptr<RedisPool> pool, const std::string& name);

// The mapper's row and query cache in one hash. Values are stored as their
// compact JSON text; a missing field reads as a decoding error.
class RedisCache : public CacheStore {
 public:
  static constexpr const char* kDefaultKey = "xormRedis";

  RedisCache(std::shared_ptr<RedisPool> pool, std::string key);
  Result<std::string> Get(const std::string& key) override;
  Status Put(const std::string& key, const nlohmann::json& value) override;
  Status Del(const std::string& key) override;
  // HEXISTS: true only for a reply of 1; a Redis failure is the error.
  Result<bool> IsExist(const std::string& key);
  Status Incr(const std::string& key, long long amount);
  Status Decr(const std::string& key, long long amount);
  Status ClearAll();

  bool debug = false;  // one standard-error line per operation

 private:
  std::shared_ptr<RedisPool> pool_;
  std::string key_;
};

// The hash is `key` or "xormRedis" when empty. Sends PING once and prints
// "[Redis]InitErr: <error>" on failure; always returns the cache.
std::shared_ptr<RedisCache> NewRedisCache(std::shared_ptr<RedisPool> pool, const std::string& key);

}  // namespace tarni::utils::cache
