#pragma once
// Reply records: a domain record's JSON keys in its own order, then the
// reply's own keys (a key of both is written once, at the reply's place);
// times in Unix seconds.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "admin_common/domain/models/models.h"

namespace tarni::admin::console {

// The zero date-time (year 1), written for a time that was never set.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// Whole Unix seconds; an unset time (none, or the default time point) is the zero date-time.
int64_t UnixOf(const std::optional<TimePoint>& t);
int64_t UnixOf(const TimePoint& t);

// "2006-01-02T15:04:05Z" of Unix seconds (UTC).
std::string Rfc3339(int64_t unix_seconds);

// `record`'s keys (as its JSON form writes them) followed by `own`.
nlohmann::ordered_json Extend(const nlohmann::ordered_json& record, const nlohmann::ordered_json& own);

// Whether a reply writes an absent nested record as null (system console)
// or leaves its key out (company console).
enum class Absent { kNull, kOmit };

// User record: the user's keys, then "create_at", "update_at" and
// "security_group" (filled by the handler). The password is never written.
nlohmann::ordered_json NewUser(const User& u, const std::optional<nlohmann::ordered_json>& security_group,
                               Absent absent);

}  // namespace tarni::admin::console
