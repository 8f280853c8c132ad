/*
 * Turns the text of config.ini and the environment into a typed Config. The file is first
 * flattened into a map of lower-case "section.key" names; a table of fields then says which
 * converter writes which member. Build walks that table, so a key without a row in it is ignored,
 * and the first text that cannot be converted ends the load. The range checks at the end are
 * separate: loading does not call them, and a program has to do so before it uses the intervals.
 */
#include "archive/app/config.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "utils/utils/config/ini.h"
#include "utils/utils/config/paths.h"
#include "utils/utils/cron/cron.h"

namespace tarni::archive {
namespace config = utils::config;

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every value of the file under "section.key" in lower case (the last one
// wins when two spellings of one key are present).
using Values = std::map<std::string, std::string>;

// Flattens the sections so that spelling no longer matters: Host under [RabbitMQ] is stored as
// "rabbitmq.host".
Values Collect(const config::IniFile& ini) {
  Values v;
  for (const std::string& sec : ini.SectionNames()) {
    const config::Section& s = ini.Section(sec);
    for (const std::string& key : s.Keys()) v[Lower(sec) + "." + Lower(key)] = s.String(key);
  }
  return v;
}

// One field: its section and key, and how its text becomes the value.
struct Field {
  // Section and key must be written in lower case in the table, since Build looks them up
  // unchanged in a map whose keys were lowered.
  const char* section;
  const char* key;
  std::function<bool(const std::string&)> set;  // false: cannot be converted
};

// Leaves the target untouched when the text does not parse, as the other setters do. Ranges are
// not looked at here.
bool SetInt(const std::string& t, int64_t* out) {
  auto v = config::ParseInt(t);
  if (!v) return false;
  *out = *v;
  return true;
}
bool SetBool(const std::string& t, bool* out) {
  auto v = config::ParseBool(t);
  if (!v) return false;
  *out = *v;
  return true;
}
bool SetDouble(const std::string& t, double* out) {
  auto v = config::ParseFloat(t);
  if (!v) return false;
  *out = *v;
  return true;
}
bool SetString(const std::string& t, std::string* out) {
  *out = t;
  return true;
}
// A duration with its unit ("10s"); a bare number counts nanoseconds.
bool SetDuration(const std::string& t, std::chrono::nanoseconds* out) {
  // Only a text made up wholly of digits takes this branch, so "5" is five nanoseconds while "5s"
  // goes on to ParseDuration.
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Digits alone can still fail: a number of twenty digits does not fit int64_t, and from_chars
    // reports it as out of range.
    if (ec != std::errc() || end != t.data() + t.size()) return false;
    *out = std::chrono::nanoseconds(n);
    return true;
  }
  auto d = utils::cron::ParseDuration(t);
  if (!d.ok()) return false;
  *out = *d;
  return true;
}

// Durations with their units, separated by commas (blanks around each
// ignored); an empty list is no pause at all.
bool SetDurations(const std::string& t, std::vector<std::chrono::nanoseconds>* out) {
  // Collected in a local list, so that a bad item halfway through leaves the field as it was.
  std::vector<std::chrono::nanoseconds> v;
  size_t at = 0;
  // The bound includes the end of the text so that a trailing comma yields one more, empty item,
  // which is refused. With "5s,30s" the first comma is at 2, the next item starts at 3 and runs to
  // 6, and at becomes 7, which ends the loop.
  while (at <= t.size()) {
    size_t comma = t.find(',', at);
    if (comma == std::string::npos) comma = t.size();
    std::string item = t.substr(at, comma - at);
    // For " 30s " b is 1 and e is 3, so three characters from position 1 are kept. An item of
    // blanks alone gives npos and becomes empty.
    size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
    if (item.empty()) return false;
    std::chrono::nanoseconds d{0};
    if (!SetDuration(item, &d)) return false;
    v.push_back(d);
    at = comma + 1;
  }
  *out = std::move(v);
  return true;
}

// Each setter keeps a pointer into c, so the table is valid only while that same Config object
// stays in place. A new key needs its member in Config and a row here.
std::vector<Field> Fields(Config& c) {
  using std::placeholders::_1;
  return {
      {"application", "port", std::bind(SetInt, _1, &c.app.port)},
      {"application", "host", std::bind(SetString, _1, &c.app.host)},
      {"consumer", "worker_number", std::bind(SetInt, _1, &c.consumer.worker_number)},
      {"consumer", "recover_interval_sec", std::bind(SetInt, _1, &c.consumer.recover_interval_sec)},
      {"consumer", "max_writing_bytes_per_sec", std::bind(SetDouble, _1, &c.consumer.max_writing_bytes_per_sec)},
      {"consumer", "requeue_delays", std::bind(SetDurations, _1, &c.consumer.requeue_delays)},
      {"consumer", "node_roots", std::bind(SetString, _1, &c.consumer.node_roots)},
      {"database", "dbpath", std::bind(SetString, _1, &c.db.db_path)},
      {"rabbitmq", "host", std::bind(SetString, _1, &c.rabbitmq.host)},
      {"rabbitmq", "port", std::bind(SetInt, _1, &c.rabbitmq.port)},
      {"rabbitmq", "username", std::bind(SetString, _1, &c.rabbitmq.username)},
      {"rabbitmq", "password", std::bind(SetString, _1, &c.rabbitmq.password)},
      {"rabbitmq", "ismock", std::bind(SetBool, _1, &c.rabbitmq.is_mock)},
      {"rabbitmq", "reconnectinterval", std::bind(SetDuration, _1, &c.rabbitmq.reconnect_interval)},
      {"archive_s3", "enabled", std::bind(SetBool, _1, &c.archive_s3.enabled)},
      {"archive_s3", "region", std::bind(SetString, _1, &c.archive_s3.region)},
      {"archive_s3", "access_key_id", std::bind(SetString, _1, &c.archive_s3.access_key_id)},
      {"archive_s3", "secret_access_key", std::bind(SetString, _1, &c.archive_s3.secret_access_key)},
      {"archive_s3", "bucket", std::bind(SetString, _1, &c.archive_s3.bucket)},
      {"archive_s3", "endpoint", std::bind(SetString, _1, &c.archive_s3.endpoint)},
      {"archive_s3", "disable_ssl", std::bind(SetBool, _1, &c.archive_s3.disable_ssl)},
      {"zone", "zone_url", std::bind(SetString, _1, &c.zone.zone_url)},
      {"archive", "archive_path", std::bind(SetString, _1, &c.archive.archive_path)},
      {"archive", "archive_removal_mode", std::bind(SetString, _1, &c.archive.archive_removal_mode)},
      {"rpc", "service_key", std::bind(SetString, _1, &c.rpc.service_key)},
      {"rpc", "enqueue_key", std::bind(SetString, _1, &c.rpc.enqueue_key)},
      {"http", "debug", std::bind(SetBool, _1, &c.http.debug)},
      {"http", "max_body_in_flight_mb", std::bind(SetInt, _1, &c.http.max_body_in_flight_mb)},
      {"http", "max_client_connections", std::bind(SetInt, _1, &c.http.max_client_connections)},
  };
}

Result<Config> Build(const config::IniFile& ini) {
  Values values = Collect(ini);
  Config c;
  for (const Field& f : Fields(c)) {
    std::string name = std::string(f.section) + "." + f.key;
    auto it = values.find(name);
    if (it == values.end()) continue;  // only keys present in the file can be overridden
    std::string text = it->second;
    // The variable's name is the whole dotted name in upper case, such as CONSUMER.WORKER_NUMBER.
    if (const char* env = std::getenv(Upper(name).c_str())) text = env;
    // Tested after the override, so a variable that is set but empty leaves the field at its
    // default and not at the file's value.
    if (text.empty()) continue;
    // The message names the key but not the text, since passwords and keys go through here too.
    if (!f.set(text)) return Error::Invalid("cannot convert [" + std::string(f.section) + "] " + f.key);
  }
  return c;
}

}  // namespace

Result<Config> ParseConfig(const std::string& text, const std::string& name) {
  config::IniFile ini;
  if (auto st = config::LoadText(text, name, &ini); !st.ok()) return st.error();
  return Build(ini);
}

Result<Config> LoadConfig(const std::string& dir) {
  std::string path = config::RootedPath(dir);
  // Adds the slash only when the folder lacks one; an empty path stays relative and gives plain
  // "config.ini".
  if (!path.empty() && path.back() != '/') path += '/';
  path += "config.ini";
  config::IniFile ini;
  if (auto st = config::LoadFiles({{path, true}}, &ini); !st.ok()) return st.error();
  return Build(ini);
}

Status CheckQueueIntervals(const Config& c) {
  const auto r = c.rabbitmq.reconnect_interval;
  // Zero passes because it stands for an absent key. A bare 5 in the file means 5 ns and is
  // refused as shorter than 1 ms, and so is a negative value.
  if (r.count() != 0 && (r < std::chrono::milliseconds(1) || r > kMaxReconnectInterval))
    return Error::Invalid("[rabbitmq] ReconnectInterval must be from 1ms to 1h (or absent for 5s)");
  return Status::Ok();
}

// Reports the first value out of range. Since recover_interval_sec starts at 0, leaving the key
// out is refused as well; 1 and 86400 are both accepted.
Status CheckConsumerIntervals(const Config& c) {
  if (c.consumer.recover_interval_sec < 1 || c.consumer.recover_interval_sec > kMaxRecoverIntervalSec)
    return Error::Invalid("[consumer] recover_interval_sec must be from 1 to " + std::to_string(kMaxRecoverIntervalSec) +
                          " seconds: a running task would otherwise be queued again while it runs, or the recovery "
                          "job never pause");
  for (const auto& d : c.consumer.requeue_delays)
    if (d.count() < 0 || d > kMaxRequeueDelay)
      return Error::Invalid("[consumer] requeue_delays must each be from 0s to 1h");
  return CheckQueueIntervals(c);
}

}  // namespace tarni::archive
