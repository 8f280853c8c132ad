#include "utils/utils/cache/lru_cache.h"

#include <vector>

#include "utils/utils/log/log.h"

namespace tarni::utils::cache {

LRUCache::LRUCache(std::shared_ptr<CacheStore> store, int max_element_size, std::chrono::milliseconds expired,
                   std::chrono::milliseconds gc_interval, Now now)
    : store_(std::move(store)),
      max_element_size_(max_element_size),
      expired_(expired),
      gc_interval_(gc_interval),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
  if (gc_interval_.count() > 0) (void)sweeper_.StartEvery(gc_interval_, [this] { GC(); });
}

LRUCache::~LRUCache() { sweeper_.Stop(); }

void LRUCache::Unindex(const std::string& key) {
  auto it = node_index_.find(key);
  if (it == node_index_.end()) return;
  node_list_.erase(it->second);
  node_index_.erase(it);
}

// The mutex guards only the list and the index. The store's exchanges run
// outside it: every check-and-delete on the shared store is one atomic step on
// the server, so holding the mutex across a round trip would only make every
// user of the cache wait for every other one.

std::optional<std::string> LRUCache::Get(const std::string& key) {
  const auto asked = now_();
  return Got(key, asked, store_->GetShared(key, expired_));
}

void LRUCache::GetIn(RedisBatch& batch, const std::string& key, GetHandler done) {
  const auto asked = now_();
  store_->GetSharedIn(batch, key, expired_, [this, key, asked, done = std::move(done)](Result<std::string> r) {
    done(Got(key, asked, std::move(r)));
  });
}

std::optional<std::string> LRUCache::Got(const std::string& key, Clock::time_point asked, Result<std::string> r) {
  if (!r.ok()) {
    {
      std::lock_guard lk(mu_);
      // A Put or Get of this key that began after this read keeps its entry.
      auto it = node_index_.find(key);
      if (it != node_index_.end() && it->second->last_visit <= asked) {
        node_list_.erase(it->second);
        node_index_.erase(it);
      }
    }
    if (!r.error().Is(ErrorKind::kNotFound)) {
      // A failed read: try to drop the entry unless another user keeps it fresh.
      auto d = store_->DelIfIdle(key, expired_);
      if (!d.ok()) {
        TLOG_DEBUG << "lru cache: delete of " << key << " failed: " << d.error().ToString();
      }
    }
    return std::nullopt;
  }
  std::lock_guard lk(mu_);
  auto now = now_();
  auto it = node_index_.find(key);
  if (it != node_index_.end()) {
    node_list_.splice(node_list_.end(), node_list_, it->second);
    it->second->last_visit = now;
  } else {
    node_list_.push_back(Node{key, now});
    node_index_.emplace(key, std::prev(node_list_.end()));
  }
  return std::move(*r);
}

Status LRUCache::Put(const std::string& key, const nlohmann::json& value) {
  Index(key);
  return store_->PutShared(key, value);
}

void LRUCache::PutIn(RedisBatch& batch, const std::string& key, const nlohmann::json& value, PutHandler done) {
  Index(key);
  store_->PutSharedIn(batch, key, value, std::move(done));
}

void LRUCache::Index(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto now = now_();
    auto it = node_index_.find(key);
    if (it != node_index_.end()) {
      it->second->last_visit = now;  // keeps its place in the list
    } else {
      node_list_.push_back(Node{key, now});
      node_index_.emplace(key, std::prev(node_list_.end()));
    }
    if (max_element_size_ > 0 && static_cast<int>(node_list_.size()) > max_element_size_) {
      // Only the local index lets go: other instances may still use the entry,
      // and the shared idle rule removes it from the store once nobody does.
      node_index_.erase(node_list_.front().key);
      node_list_.pop_front();
    }
  }
}

Status LRUCache::Del(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    Unindex(key);
  }
  return store_->Del(key);
}

void LRUCache::GC() {
  std::vector<std::string> stale;
  {
    std::lock_guard lk(mu_);
    auto now = now_();
    while (static_cast<int>(stale.size()) < kLRUSweepLimit && !node_list_.empty() &&
           now - node_list_.front().last_visit > expired_) {
      stale.push_back(std::move(node_list_.front().key));
      node_index_.erase(stale.back());
      node_list_.pop_front();
    }
  }
  for (const auto& key : stale) {
    auto d = store_->DelIfIdle(key, expired_);
    if (!d.ok()) {
      TLOG_DEBUG << "lru cache: sweep delete of " << key << " failed: " << d.error().ToString();
    }
  }
  const int removed = static_cast<int>(stale.size());
  if (removed < kLRUSweepLimit) {
    auto s = store_->SweepIdle(expired_, kLRUSweepLimit - removed);
    if (!s.ok()) {
      TLOG_DEBUG << "lru cache: store sweep failed: " << s.error().ToString();
    }
  }
}

void LRUCache::Clear() {
  std::lock_guard lk(mu_);
  node_list_.clear();
  node_index_.clear();
}

void LRUCache::AdjustMaxSize(int max_element_size) {
  std::lock_guard lk(mu_);
  max_element_size_ = max_element_size;
  while (max_element_size_ > 0 && static_cast<int>(node_list_.size()) > max_element_size_) {
    node_index_.erase(node_list_.front().key);
    node_list_.pop_front();
  }
}

size_t LRUCache::IndexSize() {
  std::lock_guard lk(mu_);
  return node_list_.size();
}

bool LRUCache::IsIndexed(const std::string& key) {
  std::lock_guard lk(mu_);
  return node_index_.count(key) != 0;
}

std::unique_ptr<LRUCache> NewLRUCache2(std::shared_ptr<CacheStore> store, int max_element_size,
                                       std::chrono::milliseconds expired, std::chrono::milliseconds gc_interval,
                                       LRUCache::Now now) {
  return std::make_unique<LRUCache>(std::move(store), max_element_size, expired, gc_interval, std::move(now));
}

std::unique_ptr<LRUCache> NewLRUCache(std::shared_ptr<CacheStore> store, int max_element_size) {
  return NewLRUCache2(std::move(store), max_element_size, std::chrono::hours(1), std::chrono::minutes(10));
}

}  // namespace tarni::utils::cache
