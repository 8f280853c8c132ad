#pragma once
// The workspace cache: the workspace record that the manager sends with a
// workspace's deletion, kept in Redis for a short time so that the activity
// logs written while the workspace's packages are removed still find its
// name and creator. One string per workspace: "tarni:project:<id>" holding
// the record's JSON, expiring 300 s after it was stored or last refreshed.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "wire/transfer/records.h"
#include "utils/utils/cache/redis.h"

namespace tarni::transfer::misc {

inline constexpr const char* kProjectCachePrefix = "tarni:project:";
inline constexpr int kProjectCacheSeconds = 300;

std::string ProjectCacheKey(std::string_view workspace_id);

// SET of the key with the record's JSON and a 300 s expiry; the Redis error
// on failure.
utils::Status SetProjectCache(utils::cache::RedisPool& pool, const msg::Project& project);

// GET of the key: a missing key, a Redis error or a value that does not
// decode is an error and gives no record. With `refresh`, a successful read
// sets the key's expiry to 300 s again (its outcome is not checked).
utils::cache::Result<msg::Project> GetProjectCache(utils::cache::RedisPool& pool, std::string_view workspace_id,
                                                   bool refresh);

}  // namespace tarni::transfer::misc
