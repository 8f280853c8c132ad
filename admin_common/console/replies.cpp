/*
 * Turns domain records into reply JSON: times become whole Unix seconds, and a record's encoded
 * keys are merged with the reply's own, which win. NewUser encodes the user, parses that text back
 * into ordered JSON and hands it to Extend with the converted times.
 */
#include "admin_common/console/replies.h"

#include <chrono>
#include <cstdio>

#include "utils/utils/json/json.h"

namespace tarni::admin::console {

int64_t UnixOf(const TimePoint& t) {
  if (t == TimePoint{}) return kZeroTimeUnix;
  return t.time_since_epoch().count();
}

int64_t UnixOf(const std::optional<TimePoint>& t) { return t ? UnixOf(*t) : kZeroTimeUnix; }

std::string Rfc3339(int64_t unix_seconds) {
  // Rounding down, not towards zero, keeps the rest of the day within 0 to 86399 before 1970 too:
  // -1 gives day -1 and rest 86399, so 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
  std::chrono::year_month_day ymd(days);
  int64_t rest = unix_seconds - days.time_since_epoch().count() * 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

nlohmann::ordered_json Extend(const nlohmann::ordered_json& record, const nlohmann::ordered_json& own) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it)
      if (!own.contains(it.key())) out[it.key()] = it.value();
  for (auto it = own.begin(); it != own.end(); ++it) out[it.key()] = it.value();
  return out;
}

nlohmann::ordered_json NewUser(const User& u, const std::optional<nlohmann::ordered_json>& security_group,
                               Absent absent) {
  nlohmann::ordered_json own = {{"create_at", UnixOf(u.create_at)}, {"update_at", UnixOf(u.update_at)}};
  // A group that is given is written under either setting; `absent` only decides about a missing
  // one.
  if (security_group) own["security_group"] = *security_group;
  else if (absent == Absent::kNull) own["security_group"] = nullptr;
  return Extend(nlohmann::ordered_json::parse(json::Encode(u)), own);
}

}  // namespace tarni::admin::console
