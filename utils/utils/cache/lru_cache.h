#pragma once
// An in-process index of recently used keys over a store, with an idle-time
// limit, a size limit and a periodic sweep.
//
// The store may be shared by several processes (the transfer instances share
// their hashes). Whether an entry is stale is decided by the store's shared
// last-use stamp, never by this process's own index alone: an instance
// deletes an entry only when no instance used it within `Expired`, and that
// check and the delete are one atomic step on the server. The size limit
// bounds the local index only; an entry dropped for size stays in the store.
//
// Safe for use from any thread. The index mutex guards the list and the map
// only and is never held across a store exchange, so one slow Redis reply
// does not hold up the other users of the cache.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/utils/cache/store.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::utils::cache {

class LRUCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The time source of the index's last-use stamps; tests give their own.
  using Now = std::function<Clock::time_point()>;

  // Starts the sweep thread when gc_interval > 0; the destructor stops it.
  // `now` empty: the steady clock.
  LRUCache(std::shared_ptr<CacheStore> store, int max_element_size, std::chrono::milliseconds expired,
           std::chrono::milliseconds gc_interval, Now now = nullptr);
  ~LRUCache();
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The value, or none when absent, stale (then deleted) or on a store error.
  std::optional<std::string> Get(const std::string& key);
  // Writes through to the store; the store's error is returned and the key
  // stays indexed either way.
  Status Put(const std::string& key, const nlohmann::json& value);
  // Get and Put as commands of a batch shared with other modules (one round
  // trip for all); the handler gets what Get or Put would return once the
  // batch has run. The index is updated as by Get and Put.
  using GetHandler = std::function<void(std::optional<std::string>)>;
  using PutHandler = CacheStore::PutHandler;
  void GetIn(RedisBatch& batch, const std::string& key, GetHandler done);
  void PutIn(RedisBatch& batch, const std::string& key, const nlohmann::json& value, PutHandler done);
  // Drops the key from the index and deletes it from the store.
  Status Del(const std::string& key);
  // One sweep: from the least recently used end, up to 21 entries idle here
  // for longer than `Expired` leave the index and are deleted from the store
  // when no other user touched them; the rest of the 21 go to stale entries
  // that no index may hold (the store's own sweep).
  void GC();
  // Empties the local index (the store keeps its entries).
  void Clear();
  void AdjustMaxSize(int max_element_size);

  size_t IndexSize();
  // Whether the periodic sweep runs (only with a sweep interval above 0).
  bool SweepRunning() const { return sweeper_.Running(); }
  bool IsIndexed(const std::string& key);

 private:
  struct Node {
    std::string key;
    Clock::time_point last_visit;
  };
  void Unindex(const std::string& key);  // under mu_
  // The end of a read asked at `asked`: the index is updated, a failed read
  // drops the entry.
  std::optional<std::string> Got(const std::string& key, Clock::time_point asked, Result<std::string> r);
  // Stamps the key's use in the index (a write), within the size limit.
  void Index(const std::string& key);

  std::shared_ptr<CacheStore> store_;
  int max_element_size_;
  std::chrono::milliseconds expired_;
  std::chrono::milliseconds gc_interval_;
  Now now_;

  std::mutex mu_;
  std::list<Node> node_list_;  // front: least recently used
  std::unordered_map<std::string, std::list<Node>::iterator> node_index_;

  thread::PeriodicRunner sweeper_{"lru cache sweep"};  // last: stopped first
};

// The sweep limit per run.
inline constexpr int kLRUSweepLimit = 21;

std::unique_ptr<LRUCache> NewLRUCache2(std::shared_ptr<CacheStore> store, int max_element_size,
                                       std::chrono::milliseconds expired, std::chrono::milliseconds gc_interval,
                                       LRUCache::Now now = nullptr);
// One hour of idle time, a sweep every ten minutes.
std::unique_ptr<LRUCache> NewLRUCache(std::shared_ptr<CacheStore> store, int max_element_size);

}  // namespace tarni::utils::cache
