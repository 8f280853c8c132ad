#include "transfer/service/misc/project_cache.h"

namespace tarni::transfer::misc {

namespace json = utils::json;
using utils::cache::Error;

std::string ProjectCacheKey(std::string_view workspace_id) {
  std::string k = kProjectCachePrefix;
  k += workspace_id;
  return k;
}

Error SetProjectCache(utils::cache::RedisPool& pool, const msg::Project& project) {
  std::string value = json::Encode(project);
  auto r = pool.Do({"SET", ProjectCacheKey(project.id), value, "EX", std::to_string(kProjectCacheSeconds)});
  return r.err;
}

utils::cache::Result<msg::Project> GetProjectCache(utils::cache::RedisPool& pool, std::string_view workspace_id,
                                                   bool refresh) {
  utils::cache::Result<msg::Project> out;
  std::string key = ProjectCacheKey(workspace_id);
  auto r = pool.Do({"GET", key});
  if (r.err) {
    out.err = r.err;
    return out;
  }
  if (r.value.IsNil()) {
    out.err = Error("workspace " + std::string(workspace_id) + " is not cached");
    return out;
  }
  msg::Project p;
  if (auto e = json::Decode(r.value.str, p); !e.ok()) {
    out.err = Error("cached workspace " + std::string(workspace_id) + ": " + e.message);
    return out;
  }
  if (refresh) (void)pool.Do({"EXPIRE", key, std::to_string(kProjectCacheSeconds)});
  out.value = std::move(p);
  return out;
}

}  // namespace tarni::transfer::misc
