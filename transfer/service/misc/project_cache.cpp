/*
 * Keeps workspace records in Redis as JSON strings and reads them back. Writer and reader build
 * the key with the same function, and the expiry is part of the SET itself, so a record is never
 * stored without one.
 */
#include "transfer/service/misc/project_cache.h"

namespace tarni::transfer::misc {

namespace json = utils::json;

std::string ProjectCacheKey(std::string_view workspace_id) {
  std::string k = kProjectCachePrefix;
  k += workspace_id;
  return k;
}

utils::Status SetProjectCache(utils::cache::RedisPool& pool, const msg::Project& project) {
  std::string value = json::Encode(project);
  auto r = pool.Do({"SET", ProjectCacheKey(project.id), value, "EX", std::to_string(kProjectCacheSeconds)});
  return r.status();
}

utils::cache::Result<msg::Project> GetProjectCache(utils::cache::RedisPool& pool, std::string_view workspace_id,
                                                   bool refresh) {
  std::string key = ProjectCacheKey(workspace_id);
  auto r = pool.Do({"GET", key});
  if (!r.ok()) return r.error();
  // A missing key is a successful reply holding nil, so it is told apart from a Redis error here.
  if (r->IsNil()) return utils::Error::NotFound("workspace " + std::string(workspace_id) + " is not cached");
  msg::Project p;
  if (auto e = json::Decode(r->str, p); !e.ok())
    return utils::Error::Make(utils::ErrorKind::kProtocol, "cached workspace " + std::string(workspace_id) + ": " + e.error().message);
  // Reached only after the record decoded, so an unreadable entry is not kept alive by reads.
  if (refresh) (void)pool.Do({"EXPIRE", key, std::to_string(kProjectCacheSeconds)});
  return p;
}

}  // namespace tarni::transfer::misc
