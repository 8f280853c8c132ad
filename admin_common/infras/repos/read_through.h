#pragma once
// The consoles' Redis read-through cache: a record's complete cache form
// under a key for 300 s, the expiry renewed on every hit. A Redis failure on
// reading counts as a miss; a failure on writing or deleting is logged and
// does not fail the operation.
#include <functional>
#include <string>

#include "admin_common/domain/models/models.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/log/log.h"
#include "utils/utils/status/status.h"

namespace tarni::admin {

inline constexpr long long kCacheSeconds = 300;

// The cached record, or none on a miss (absent, undecodable, Redis down).
template <class R>
std::optional<R> CacheGet(const std::string& key) {
  auto j = appkit::cache::DoGetJson(key);
  if (!j.ok()) return std::nullopt;  // a miss: absent key or Redis failure (logged by the helper)
  CacheForm<R> form;
  if (auto st = json::FromValue(*j, form); !st.ok()) {
    TLOG_WARNING << "cache " << key << ": undecodable value, read again: " << st.error().message;
    return std::nullopt;
  }
  if (auto e = appkit::cache::DoExpire(key, kCacheSeconds); !e.ok())
    TLOG_ERROR << "cache " << key << ": renew expiry: " << e.error().message;
  return std::move(form.value);
}

template <class R>
void CachePut(const std::string& key, const R& r) {
  CacheForm<R> form{r};
  if (auto st = appkit::cache::DoSetJson(key, json::ToValue(form), kCacheSeconds); !st.ok())
    TLOG_ERROR << "cache " << key << ": write: " << st.error().message;
}

inline void CacheDrop(const std::string& key) {
  if (auto st = appkit::cache::DoDel(key); !st.ok())
    TLOG_ERROR << "cache " << key << ": delete: " << st.error().message;
}

// Cached record, else load() (errors returned, nothing cached) and cache it.
template <class R>
utils::Result<R> ReadThrough(const std::string& key, const std::function<utils::Result<R>()>& load) {
  if (auto hit = CacheGet<R>(key)) return std::move(*hit);
  auto r = load();
  if (!r.ok()) return r.error();
  CachePut(key, *r);
  return r;
}

}  // namespace tarni::admin
