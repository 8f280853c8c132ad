/*
 * Keeps JSON values as fields of Redis hashes, in two forms. RedisMap pairs its data hash with a
 * second hash of last-use stamps: the shared calls run Lua scripts that read or change both in one
 * atomic step, stamped by the server's clock, while the plain calls go straight to the data and
 * write no stamp. Stale entries leave when a shared read meets them, or through DelIfIdle and
 * SweepIdle. RedisCache uses one hash without stamps, checks on reading that the bytes parse, and
 * logs to stderr while debug is set. Values are encoded before anything is sent, so an encoding
 * failure leaves Redis untouched.
 */
#include "utils/utils/cache/store.h"

#include <cstdio>
#include <ctime>

namespace tarni::utils::cache {

namespace {

// Milliseconds of the Redis server's clock, so that every instance stamps
// with the same clock.
constexpr const char* kNowLua =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n";

// KEYS: data hash, stamp hash. ARGV: field, idle ms (<= 0: never stale).
// Returns {0} absent, {2} stale (deleted), {1, value} found and stamped.
const Script kGetShared(std::string(kNowLua) +
                        "local v = redis.call('HGET', KEYS[1], ARGV[1])\n"
                        "if not v then redis.call('HDEL', KEYS[2], ARGV[1]) return {0} end\n"
                        "local idle = tonumber(ARGV[2])\n"
                        "local last = tonumber(redis.call('HGET', KEYS[2], ARGV[1]))\n"
                        "if idle > 0 and last and now - last > idle then\n"
                        "  redis.call('HDEL', KEYS[1], ARGV[1])\n"
                        "  redis.call('HDEL', KEYS[2], ARGV[1])\n"
                        "  return {2}\n"
                        "end\n"
                        "redis.call('HSET', KEYS[2], ARGV[1], now)\n"
                        "return {1, v}\n");

// KEYS: data, stamps. ARGV: field, bytes.
const Script kPutShared(std::string(kNowLua) +
                        "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])\n"
                        "redis.call('HSET', KEYS[2], ARGV[1], now)\n"
                        "return 1\n");

// KEYS: data, stamps. ARGV: field, idle ms. 1 when deleted. An entry without
// a stamp (written by a user that keeps none) gets one now and stays.
const Script kDelIfIdle(std::string(kNowLua) +
                        "local idle = tonumber(ARGV[2])\n"
                        "local last = tonumber(redis.call('HGET', KEYS[2], ARGV[1]))\n"
                        "if last and now - last <= idle then return 0 end\n"
                        "if not last and redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then\n"
                        "  redis.call('HSET', KEYS[2], ARGV[1], now)\n"
                        "  return 0\n"
                        "end\n"
                        "redis.call('HDEL', KEYS[1], ARGV[1])\n"
                        "redis.call('HDEL', KEYS[2], ARGV[1])\n"
                        "return 1\n");

// KEYS: data, stamps. ARGV: cursor, idle ms, limit, scan count.
// Returns {next cursor, deleted}.
const Script kSweep(std::string(kNowLua) +
                    "local idle = tonumber(ARGV[2])\n"
                    "local limit = tonumber(ARGV[3])\n"
                    "local r = redis.call('HSCAN', KEYS[2], ARGV[1], 'COUNT', ARGV[4])\n"
                    "local items = r[2]\n"
                    "local n = 0\n"
                    "for i = 1, #items, 2 do\n"
                    "  if n >= limit then break end\n"
                    "  local last = tonumber(items[i + 1])\n"
                    "  if last and now - last > idle then\n"
                    "    redis.call('HDEL', KEYS[1], items[i])\n"
                    "    redis.call('HDEL', KEYS[2], items[i])\n"
                    "    n = n + 1\n"
                    "  end\n"
                    "end\n"
                    "return {r[1], n}\n");

// The platform's standard logger form: date and time, then the text.
void StdPrint(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads logging at the same time do not share a
  // buffer as they would with localtime.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", buf, text.c_str());
}

}  // namespace

// Hands the stored bytes back as they are, without parsing: text that is not JSON passes through,
// and checking it is left to whoever parses it.
Result<std::string> JsonCodec::Decode(std::string bytes) const {
  return bytes;
}

Result<std::string> JsonCodec::Encode(const nlohmann::json& value) const {
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an error, so no
    // exception leaves the Put calls.
    return value.dump();
  } catch (const std::exception& e) {
    return Error::Invalid(std::string("json: ") + e.what());
  }
}

// The stamp hash's name comes from name_, not from the parameter, which has been moved from by
// then; so name_ must stay declared before stamps_ in the class. A map named "tasks" keeps its
// stamps in "tasks:lastuse".
RedisMap::RedisMap(std::shared_ptr<RedisPool> pool, std::string name, std::shared_ptr<Codec> codec)
    : pool_(std::move(pool)), name_(std::move(name)), stamps_(name_ + ":lastuse"), codec_(std::move(codec)) {}

// Without a pool the result is null, so callers check it before use; the map's methods dereference
// their pool unchecked.
std::shared_ptr<RedisMap> NewRedisMap(std::shared_ptr<RedisPool> pool, const std::string& name) {
  if (!pool) return nullptr;
  return std::make_shared<RedisMap>(std::move(pool), name, std::make_shared<JsonCodec>());
}

// Reads without stamping, so a Get does not count as a use when DelIfIdle or SweepIdle judges the
// entry's age.
Result<std::string> RedisMap::Get(const std::string& key) {
  auto r = pool_->Do({"HGET", name_, key});
  if (!r.ok()) return r.error();
  if (r->IsNil()) return NotFoundError();
  return codec_->Decode(r->type == Reply::Type::kString ? std::move(r->str) : std::string());
}

// The general form, one Get per key: the result at each position belongs to the key at that
// position, and an absent key gives an empty optional. Any other error ends the loop and discards
// the values already read.
Result<std::vector<std::optional<std::string>>> CacheStore::GetMany(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto v = Get(k);
    if (v.ok()) out.emplace_back(std::move(*v));
    else if (v.error().kind == ErrorKind::kNotFound) out.emplace_back();
    else return v.error();
  }
  return out;
}

// Same outcomes as the loop in CacheStore, but in one HMGET and so one round trip.
Result<std::vector<std::optional<std::string>>> RedisMap::GetMany(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  // Redis rejects HMGET without fields, so an empty list is answered here.
  if (keys.empty()) return out;
  RedisPool::ArgVec cmd;
  // Two more than the keys, for the command name and the hash: 3 keys make 5 arguments.
  cmd.reserve(keys.size() + 2);
  cmd.push_back("HMGET");
  cmd.push_back(name_);
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  auto r = pool_->Do(cmd);
  if (!r.ok()) return r.error();
  // Values are matched to keys by position alone, so a reply of another length cannot be assigned
  // and is refused whole.
  if (r->elements.size() != keys.size()) return Error::Make(ErrorKind::kProtocol, "HMGET: reply of another size");
  out.reserve(keys.size());
  for (auto& e : r->elements) {
    if (e.IsNil()) {
      out.emplace_back();
      continue;
    }
    auto v = codec_->Decode(std::move(e.str));
    if (!v.ok()) return v.error();
    out.emplace_back(std::move(*v));
  }
  return out;
}

// Writes the data hash only. A field that has no stamp stays unseen by SweepIdle, which scans the
// stamps, until GetShared, PutShared or DelIfIdle gives it one.
Status RedisMap::Put(const std::string& key, const nlohmann::json& value) {
  auto enc = codec_->Encode(value);
  if (!enc.ok()) return enc.error();
  return pool_->Do({"HSET", name_, key, *enc}).status();
}

// Both deletes travel in one write but are separate commands, so another client may run between
// them. Deleting an absent field counts as success.
Status RedisMap::Del(const std::string& key) {
  return pool_->Pipeline({{"HDEL", name_, key}, {"HDEL", stamps_, key}}).status();
}

Result<bool> RedisMap::IsExist(const std::string& key) {
  auto r = pool_->Do({"HEXISTS", name_, key});
  if (!r.ok()) return r.error();
  return r->integer == 1;
}

// One DEL names both hashes, so no client sees the data gone with its stamps still there.
Status RedisMap::ClearAll() {
  return pool_->Do({"DEL", name_, stamps_}).status();
}

namespace {
// The value of a kGetShared reply.
Result<std::string> SharedValue(const Codec& codec, Result<Reply> r) {
  if (!r.ok()) return r.error();
  auto& el = r->elements;
  // Absent {0} and stale {2} both become kNotFound; only {1, value} carries a second element to
  // decode.
  if (el.empty() || el[0].integer != 1 || el.size() < 2) return NotFoundError();
  return codec.Decode(std::move(el[1].str));
}
}  // namespace

// A hit renews the stamp, a stale entry is deleted on the spot. With idle 60000, an entry last
// used 60000 ms ago is still returned, and one used 60001 ms ago is removed and reported as not
// found. An entry without a stamp is returned and gets one.
Result<std::string> RedisMap::GetShared(const std::string& key, std::chrono::milliseconds idle) {
  return SharedValue(*codec_, kGetShared.Run(*pool_, {name_, stamps_}, {key, std::to_string(idle.count())}));
}

void RedisMap::GetSharedIn(RedisBatch& batch, const std::string& key, std::chrono::milliseconds idle,
                           GetHandler done) {
  // The read stamps its use only: run again on its own after the batch's
  // other commands, it changes nothing they did.
  auto cmd = kGetShared.ShaCommand(*pool_, {name_, stamps_}, {key, std::to_string(idle.count())});
  // Fetching the digest may itself need Redis. If that fails, nothing joins the batch and the
  // handler runs right here, before the batch is sent.
  if (!cmd.ok()) {
    done(cmd.error());
    return;
  }
  // The handler runs when the batch's replies are read, so it holds its own copies of key and
  // idle. It also holds this, so the map must outlive the batch's Run or Wait.
  batch.Add(std::move(*cmd), [this, key, idle, done = std::move(done)](Result<Reply> r) {
    if (kGetShared.Forgotten(r)) {
      done(GetShared(key, idle));
      return;
    }
    done(SharedValue(*codec_, std::move(r)));
  });
}

// Value and stamp are written by one script, so a sweep cannot see the new value with its old
// stamp.
Status RedisMap::PutShared(const std::string& key, const nlohmann::json& value) {
  auto enc = codec_->Encode(value);
  if (!enc.ok()) return enc.error();
  return kPutShared.Run(*pool_, {name_, stamps_}, {key, *enc}).status();
}

// The write goes as EVAL: a forgotten script cannot make it fail and land
// after the batch's later commands (a lock's release).
void RedisMap::PutSharedIn(RedisBatch& batch, const std::string& key, const nlohmann::json& value,
                           PutHandler done) {
  auto enc = codec_->Encode(value);
  // The handler is told at once and nothing is queued; the batch's other commands still go out.
  if (!enc.ok()) {
    done(enc.error());
    return;
  }
  batch.Add(kPutShared.EvalCommand({name_, stamps_}, {key, *enc}),
            [done = std::move(done)](Result<Reply> r) { done(r.status()); });
}

// True means the script reached its delete, which includes an entry absent from both hashes.
// Unlike in GetShared, an idle of 0 does not mean never stale: a stamped entry then survives only
// if its stamp is not older than the current millisecond.
Result<bool> RedisMap::DelIfIdle(const std::string& key, std::chrono::milliseconds idle) {
  auto r = kDelIfIdle.Run(*pool_, {name_, stamps_}, {key, std::to_string(idle.count())});
  if (!r.ok()) return r.error();
  return r->integer == 1;
}

// Each call scans one page of the stamp hash and returns how many entries it deleted; repeated
// calls walk the whole hash. The cursor moves on even when the limit cuts a page short, so stale
// entries left there wait for a later pass.
Result<int> RedisMap::SweepIdle(std::chrono::milliseconds idle, int limit) {
  if (limit <= 0) return 0;
  // Held across the round trip, so that reading the cursor, scanning and storing the next cursor
  // are one step for threads sharing this map.
  std::lock_guard lk(mu_);
  // The last argument is HSCAN's COUNT, a hint for the page size and not a bound; the bound on
  // deletions is limit.
  auto r = kSweep.Run(*pool_, {name_, stamps_},
                      {cursor_, std::to_string(idle.count()), std::to_string(limit), "100"});
  // On an error the cursor stays put, and the next call scans from the same place.
  if (!r.ok()) return r.error();
  if (r->elements.size() == 2) {
    // Redis answers cursor 0 at the end of a full pass, so the following call starts over.
    cursor_ = r->elements[0].str.empty() ? "0" : r->elements[0].str;
    return static_cast<int>(r->elements[1].integer);
  }
  return 0;
}

// ---------------------------------------------------------------------------

RedisCache::RedisCache(std::shared_ptr<RedisPool> pool, std::string key)
    : pool_(std::move(pool)), key_(key.empty() ? kDefaultKey : std::move(key)) {}

// Returns an object in every case, unlike NewRedisMap: a missing pool or failed PING is only
// logged. The pool is copied into the cache, not moved, because it is still needed for the PING.
std::shared_ptr<RedisCache> NewRedisCache(std::shared_ptr<RedisPool> pool, const std::string& key) {
  auto c = std::make_shared<RedisCache>(pool, key);
  if (!pool) {
    StdPrint("[Redis]InitErr:  no redis pool");
    return c;
  }
  if (Status st = pool->Ping(); !st.ok()) StdPrint("[Redis]InitErr:  " + st.error().message);
  return c;
}

Result<std::string> RedisCache::Get(const std::string& key) {
  auto r = pool_->Do({"HGET", key_, key});
  if (!r.ok()) {
    if (debug) StdPrint("[Redis]GetErr:  " + r.error().message + " Key: " + key);
    return r.error();
  }
  // A nil reply for an absent field becomes empty text here, which does not parse, so it ends as a
  // kProtocol error.
  std::string bytes = r->type == Reply::Type::kString ? std::move(r->str) : std::string();
  // The stored form is compact JSON: check that it decodes.
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  // Parsing runs with exceptions off, so bad input shows up as a discarded value. The parsed form
  // serves only this check; the caller gets the original bytes.
  if (parsed.is_discarded()) {
    Error e = Error::Make(ErrorKind::kProtocol, "decode: invalid cached value");
    if (debug) StdPrint("[Redis]DecodeErr:  " + e.message + " Key: " + key);
    return e;
  }
  if (debug) StdPrint("[Redis]Get:  " + key);
  return bytes;
}

Status RedisCache::Put(const std::string& key, const nlohmann::json& value) {
  auto enc = JsonCodec().Encode(value);
  if (!enc.ok()) {
    if (debug) StdPrint("[Redis]EncodeErr:  " + enc.error().message + " Key: " + key);
    return enc.error();
  }
  Status st = pool_->Do({"HSET", key_, key, *enc}).status();
  if (debug) StdPrint(!st.ok() ? "[Redis]PutErr:  " + st.error().message + " Key: " + key : "[Redis]Put:  " + key);
  return st;
}

Status RedisCache::Del(const std::string& key) {
  Status st = pool_->Do({"HDEL", key_, key}).status();
  if (debug) StdPrint(!st.ok() ? "[Redis]DelErr:  " + st.error().message + " Key: " + key : "[Redis]Del:  " + key);
  return st;
}

Result<bool> RedisCache::IsExist(const std::string& key) {
  auto r = pool_->Do({"HEXISTS", key_, key});
  if (!r.ok()) return r.error();
  return r->integer == 1;
}

// Redis does the addition, so concurrent callers lose no update. An absent field starts from 0,
// and a stored value that is not an integer gives an error. A 5 written by Put and raised by 3
// becomes 8, still valid JSON for Get. The new value is not returned.
Status RedisCache::Incr(const std::string& key, long long amount) {
  return pool_->Do({"HINCRBY", key_, key, std::to_string(amount)}).status();
}

Status RedisCache::Decr(const std::string& key, long long amount) {
  // Negating the lowest value would overflow: refuse it.
  if (amount == std::numeric_limits<long long>::min()) return Error::Invalid("redis: decrement out of range");
  // Redis has no decrement for hash fields, so the amount goes out negated: 3 is sent as HINCRBY
  // with -3.
  return pool_->Do({"HINCRBY", key_, key, std::to_string(-amount)}).status();
}

Status RedisCache::ClearAll() {
  return pool_->Do({"DEL", key_}).status();
}

}  // namespace tarni::utils::cache
