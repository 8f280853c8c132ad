/*
 * Keeps a shared account in Redis of the load on nodes and buckets, and chooses from it a node for
 * a task and, for uploads, a bucket as well. Refresh calls write the task, monitoring and node
 * records through Lua scripts; the choice reads the task hashes back and sums them. Two periodic
 * jobs work on the same records: one prunes stale task entries, the other looks for silent nodes
 * and for an idle one. The node and bucket lists come from the database and are cached in Redis,
 * where choice, sweep and alert check share them. The cache layer must be initialised first, as
 * InitA does before it builds a scheduler.
 */
#include "zone/exschd/node_schedule.h"

#include <log4cxx/xml/domconfigurator.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/cache/redis.h"
#include "utils/appkit/http/http.h"
#include "utils/utils/config/ini.h"

namespace tarni::zone::exschd {

namespace cache = appkit::cache;
using nlohmann::json;
using utils::Error;
using utils::ErrorKind;

namespace {

// The list keys and kLastAlert are complete keys; the others are prefixes that get a node id,
// bucket id or lock name appended. Zones sharing the database meet through these exact texts, so
// changing one separates a process from the records the others write.
constexpr const char* kNodeList = "ns_ndl_";
constexpr const char* kBucketList = "ns_bul_";
constexpr const char* kNodeTasks = "ns_nti__";
constexpr const char* kBucketTasks = "ns_bui__";
constexpr const char* kNodeMonitor = "ns_ndm__";
constexpr const char* kBucketMonitor = "ns_bum__";
constexpr const char* kNodeInfo = "ns_ndi__";
constexpr const char* kNodeMonitorCache = "ns_ndmc_";
constexpr const char* kLastAlert = "ns_naa_";
constexpr const char* kLock = "ns_lck__";

// Reads a number leniently: a non-object, a missing key or a non-numeric value gives 0, so a
// damaged record adds nothing to a sum instead of throwing. The contains test must come first,
// because indexing a const json with an absent key is undefined.
int64_t I(const json& j, const char* k) { return j.is_object() && j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : 0; }

// The cached form of a node. The password is written blank and the login and update times as 0,
// since GetNodeList does not select them and NodeFrom does not read them back.
json NodeJson(const NodeRec& n) {
  return {{"node_id", n.node_id},           {"password", ""},
          {"private_ip", n.private_ip},     {"public_ip", n.public_ip},
          {"priority", n.priority},         {"enable", n.enable},
          {"forbidden", n.forbidden},       {"rx_band_width", n.rx_band_width},
          {"tx_band_width", n.tx_band_width}, {"last_login_at", 0},
          {"create_at", n.create_at},       {"update_at", 0}};
}

// Fields that are absent or of another type keep their defaults, so a cached entry that is not an
// object becomes an empty record rather than an exception.
NodeRec NodeFrom(const json& j) {
  NodeRec n;
  if (j.contains("node_id") && j["node_id"].is_string()) n.node_id = j["node_id"];
  if (j.contains("private_ip") && j["private_ip"].is_string()) n.private_ip = j["private_ip"];
  if (j.contains("public_ip") && j["public_ip"].is_string()) n.public_ip = j["public_ip"];
  n.priority = I(j, "priority");
  n.enable = I(j, "enable");
  n.forbidden = I(j, "forbidden");
  n.rx_band_width = I(j, "rx_band_width");
  n.tx_band_width = I(j, "tx_band_width");
  n.create_at = I(j, "create_at");
  return n;
}

int64_t Num(const std::string& s) { return s.empty() ? 0 : appkit::Atoi64(s); }

std::string UtcText(int64_t t) { return appkit::TimeStamp2StrL(t); }

// A stored "YYYY-MM-DD hh:mm:ss" UTC text; none when it does not parse.
std::optional<int64_t> ParseUtc(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t t = appkit::Str2TimeStampL(s);
  // The zero time is taken as the mark of a text that did not parse, so a stored text meaning
  // exactly that instant also counts as none.
  if (t == appkit::kZeroTimeUnix) return std::nullopt;
  return t;
}

// The readable task entries of a hash.
std::vector<json> Entries(const std::string& key) {
  // Fields are listed first and then read one by one, so an entry deleted in between is skipped,
  // as is one that is not readable JSON. If the listing fails the result is empty, which callers
  // sum as no use.
  std::vector<json> out;
  auto fields = cache::DoHkeys(key);
  if (!fields.ok()) return out;
  for (const auto& f : *fields) {
    auto v = cache::DoHGetJson(key, f);
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

// The held lock's release on every way out.
struct Held {
  std::string key;
  std::optional<cache::LockToken> token;
  // Without a token the lock was never obtained, so there is nothing to release.
  ~Held() {
    if (!token) return;
    if (auto st = cache::LockEnd(key, *token); !st.ok())
      APPLOG_WARNING("release " << key << ": " << st.error().ToString());
  }
};

// Failure to get the lock is not returned as an error: the caller must test token before doing the
// guarded work.
Held TakeLock(const std::string& name) {
  Held h{std::string(kLock) + name, std::nullopt};
  auto lk = cache::LockStart(h.key, 3, 3);
  if (lk.ok()) h.token = *lk;
  return h;
}

}  // namespace

NodeSchedule::NodeSchedule(appkit::db::Handle db, Options o) : db_(std::move(db)), o_(std::move(o)) {}

NodeSchedule::~NodeSchedule() {
  // The runners stop before the drain because an alert run can add threads to alerts_. The drain
  // must join them, since destroying a std::thread that is still joinable terminates the process.
  sweep_.Stop();
  alert_.Stop();
  DrainAlerts();
}

int64_t NodeSchedule::Now() const {
  // Stamps written to Redis by one process are compared with the clock of another, so this has to
  // be Unix time and not a monotonic clock, whose zero differs between machines.
  if (o_.now) return o_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::vector<NodeRec>> NodeSchedule::GetNodeList() {
  APPLOG_TRACE("[cache key]：" << kNodeList);
  // A cached list is returned without looking at the database, so a change in the node table shows
  // after ClearNodeCache or the key's expiry. A cached value without "node_list" falls through to
  // the query.
  if (auto cached = cache::DoGetJson(kNodeList); cached.ok() && cached->contains("node_list")) {
    std::vector<NodeRec> out;
    for (const auto& j : (*cached)["node_list"]) out.push_back(NodeFrom(j));
    return out;
  }
  // The columns are read by position below, so the select list and the r[] indexes must change
  // together. The order by creation time matters too: GetNode takes the first node that fits, and
  // AlertOnce walks the list from its end.
  auto rows = appkit::db::DoQuery(db_,
                                  "SELECT addr, public_ip, priority, enable, rx_bandwidth, tx_bandwidth, create_at, id, "
                                  "forbidden FROM node WHERE enable = 1 AND forbidden = 0 ORDER BY create_at ASC");
  if (!rows.ok()) return rows.error();
  std::vector<NodeRec> out;
  json list = json::array();
  for (const auto& r : *rows) {
    NodeRec n;
    n.private_ip = r[0];
    n.public_ip = r[1];
    n.priority = Num(r[2]);
    n.enable = Num(r[3]);
    n.rx_band_width = Num(r[4]);
    n.tx_band_width = Num(r[5]);
    n.create_at = ParseUtc(r[6]).value_or(0);
    n.node_id = r[7];
    n.forbidden = Num(r[8]);
    list.push_back(NodeJson(n));
    out.push_back(std::move(n));
  }
  // An empty result is not cached; otherwise a node added later could stay unseen for the 30 days
  // of the expiry. A failed store is just logged, as the rows in hand are still good.
  if (!out.empty()) {
    if (auto st = cache::DoSetJson(kNodeList, json{{"node_list", list}}, kKeyExpireSeconds); !st.ok())
      APPLOG_ERROR("store the node list: " << st.error().ToString());
  }
  return out;
}

// Works as GetNodeList does: cache first, then the database, with an empty result left uncached.
// ClearNodeCache does not drop this key.
Result<std::vector<std::string>> NodeSchedule::GetBucketList() {
  APPLOG_TRACE("[cache key]：" << kBucketList);
  if (auto cached = cache::DoGetJson(kBucketList); cached.ok() && cached->contains("bucket_list")) {
    std::vector<std::string> out;
    for (const auto& j : (*cached)["bucket_list"])
      if (j.contains("bucket_id") && j["bucket_id"].is_string()) out.push_back(j["bucket_id"]);
    return out;
  }
  // The query sets no order, yet GetNode settles ties between equally loaded buckets by their
  // position in this list.
  auto rows = appkit::db::DoQuery(db_, "select id from bucket where enable = 1 and forbidden = 0 ");
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  json list = json::array();
  for (const auto& r : *rows) {
    out.push_back(r[0]);
    list.push_back({{"bucket_id", r[0]}});
  }
  if (!out.empty()) {
    if (auto st = cache::DoSetJson(kBucketList, json{{"bucket_list", list}}, kKeyExpireSeconds); !st.ok())
      APPLOG_ERROR("store the bucket list: " << st.error().ToString());
  }
  return out;
}

void NodeSchedule::ClearNodeCache(const std::string& id) {
  // The shared node list goes too, so that the next GetNodeList reads the table again. Each key is
  // deleted on its own, and a failure does not keep the rest from being tried. The node's tasks
  // stay in the bucket hashes until they are closed or swept.
  for (const std::string& k : {std::string(kNodeList), kNodeInfo + id, kNodeMonitor + id, kNodeMonitorCache + id,
                               kNodeTasks + id})
    if (auto st = cache::DoDel(k); !st.ok()) APPLOG_ERROR("ClearNodeCache " << k << ": " << st.error().ToString());
}

namespace {

// One task's refresh in one step, so that concurrent refreshes, in this
// process or in other zones sharing the database, neither lose a count nor
// write back a record another refresh changed meanwhile: the node's and the
// bucket's task entries, the monitoring records (the node's rate and count
// summed, the bucket's count set) and the node's last task time. Records are
// written as the C++ side writes them: compact JSON, keys in byte order,
// whole numbers as integers.
//   KEYS: node tasks, bucket tasks, node monitor, bucket monitor, node info
//   ARGV: task id, type, bit rate, now, expiry seconds
constexpr const char* kRecordsLua = R"lua(
local function enc(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  local parts = {}
  for i, k in ipairs(keys) do
    local v = t[k]
    local text
    if type(v) == 'number' and v == math.floor(v) and v > -9007199254740992 and v < 9007199254740992 then
      text = string.format('%d', v)
    else
      text = cjson.encode(v)
    end
    parts[i] = cjson.encode(k) .. ':' .. text
  end
  return '{' .. table.concat(parts, ',') .. '}'
end
local function read(raw)
  if not raw then return nil end
  local ok, v = pcall(cjson.decode, raw)
  if ok and type(v) == 'table' then return v end
  return nil
end
local function num(t, k)
  local v = t[k]
  if type(v) == 'number' then return v end
  return 0
end
)lua";

// Type 1 books the rate as received; any other type books it as sent. The task entry is replaced
// while the monitoring record accumulates: two refreshes at rate 4 leave rx_band_width 4 but
// up_rate 8 and up_cnt 2. A record that is missing or does not decode starts again from zeros.
// KEYS and ARGV are positional and must match the Run call in TaskInfoRefresh.
const utils::cache::Script kTaskRefresh(std::string(kRecordsLua) + R"lua(
local task, kind, rate, now, ttl = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4]), ARGV[5]
local up = kind == 1
local rx, tx = 0, 0
if up then rx = rate else tx = rate end
redis.call('HSET', KEYS[1], task, enc({type = kind, rx_band_width = rx, tx_band_width = tx, update_at = now}))
redis.call('EXPIRE', KEYS[1], ttl)
redis.call('HSET', KEYS[2], task, enc({type = kind, update_at = now}))
redis.call('EXPIRE', KEYS[2], ttl)
local mon = read(redis.call('HGET', KEYS[3], task)) or {up_rate = 0, up_cnt = 0, down_rate = 0, down_cnt = 0}
mon.update_at = now
local r, c = 'down_rate', 'down_cnt'
if up then r, c = 'up_rate', 'up_cnt' end
mon[r] = num(mon, r) + rate
mon[c] = num(mon, c) + 1
redis.call('HSET', KEYS[3], task, enc(mon))
redis.call('EXPIRE', KEYS[3], ttl)
local bmon = read(redis.call('HGET', KEYS[4], task)) or {up_cnt = 0, down_cnt = 0}
bmon.update_at = now
if up then bmon.up_cnt = 1 else bmon.down_cnt = 1 end
redis.call('HSET', KEYS[4], task, enc(bmon))
redis.call('EXPIRE', KEYS[4], ttl)
local ni = read(redis.call('GET', KEYS[5])) or
           {cache_size = 0, all_size = 0, update_at_4_cache = 0, is_alerted = 0, node_id = ''}
ni.update_at_4_task = now
redis.call('SET', KEYS[5], enc(ni), 'EX', ttl)
return 1
)lua");

// A node's cache state in one step: the node's record (its last task time
// kept) and its monitoring record (used cache summed, reports counted).
//   KEYS: node info, node cache monitor
//   ARGV: used KiB, total KiB, now, expiry seconds, node id
const utils::cache::Script kNodeRefresh(std::string(kRecordsLua) + R"lua(
local used, total, now, ttl = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), ARGV[4]
local ni = read(redis.call('GET', KEYS[1])) or {update_at_4_task = 0}
ni.cache_size = used
ni.all_size = total
ni.update_at_4_cache = now
ni.is_alerted = 0
ni.node_id = ARGV[5]
redis.call('SET', KEYS[1], enc(ni), 'EX', ttl)
local m = read(redis.call('GET', KEYS[2])) or {cache_size = 0, cnt = 0}
m.update_at = now
m.all_size = total
m.cache_size = num(m, 'cache_size') + used
m.cnt = num(m, 'cnt') + 1
redis.call('SET', KEYS[2], enc(m), 'EX', ttl)
return 1
)lua");

// The alert check's look at one node's cache state, decided and written in
// one step so that a cache-state refresh running at the same time is never
// undone by a record read before it:
//   no readable record: a fresh one is stored (idle, full cache free) -> "missing"
//   already alerted -> "alerted"
//   silent for longer than the stale time: marked alerted -> "marked"
//   otherwise -> the record's text, unchanged.
//   KEYS: node info
//   ARGV: now, stale seconds, expiry seconds, node id
const utils::cache::Script kAlertLook(std::string(kRecordsLua) + R"lua(
local now, stale, ttl = tonumber(ARGV[1]), tonumber(ARGV[2]), ARGV[3]
local raw = redis.call('GET', KEYS[1])
local ni = read(raw)
if not ni then
  redis.call('SET', KEYS[1], enc({cache_size = 0, all_size = 1000000000, update_at_4_cache = now,
                                  update_at_4_task = now, is_alerted = 0, node_id = ARGV[4]}), 'EX', ttl)
  return 'missing'
end
if num(ni, 'is_alerted') == 1 then return 'alerted' end
if now - num(ni, 'update_at_4_cache') > stale then
  ni.is_alerted = 1
  redis.call('SET', KEYS[1], enc(ni), 'EX', ttl)
  return 'marked'
end
return raw
)lua");

}  // namespace

void NodeSchedule::TaskInfoRefresh(const std::string& node_id, const std::string& bucket, const std::string& task_id,
                                   int64_t type, uint64_t bitrate) {
  auto pool = cache::Get();
  if (!pool) return;
  // A task has to be refreshed at least every kTaskStaleSeconds, or the sweep drops it and its
  // bandwidth counts as free. A failed run is only logged: the next refresh writes the whole task
  // entry anew, and just the monitoring sums miss one report.
  auto r = kTaskRefresh.Run(*pool,
                            {kNodeTasks + node_id, kBucketTasks + bucket, kNodeMonitor + node_id,
                             kBucketMonitor + bucket, kNodeInfo + node_id},
                            {task_id, std::to_string(type), std::to_string(static_cast<int64_t>(bitrate)),
                             std::to_string(Now()), std::to_string(kKeyExpireSeconds)});
  if (!r.ok()) APPLOG_WARNING("TaskInfoRefresh " << node_id << " " << task_id << ": " << r.error().ToString());
}

// The two deletes are independent, so one failing does not stop the other. An entry left behind is
// no longer refreshed and falls to the sweep. The monitoring records are kept.
void NodeSchedule::TaskInfoClose(const std::string& node_id, const std::string& bucket, const std::string& task_id) {
  if (auto st = cache::DoHDel(kNodeTasks + node_id, task_id); !st.ok())
    APPLOG_ERROR("TaskInfoClose node " << node_id << ": " << st.error().ToString());
  if (auto st = cache::DoHDel(kBucketTasks + bucket, task_id); !st.ok())
    APPLOG_ERROR("TaskInfoClose bucket " << bucket << ": " << st.error().ToString());
}

void NodeSchedule::NodeInfoRefresh(const std::string& node_id, uint64_t used, uint64_t total) {
  auto pool = cache::Get();
  if (!pool) return;
  // Besides storing the state, the script sets is_alerted back to 0, which lets a node that fell
  // silent and returned be alerted again later. The node record holds the latest value and the
  // monitoring record the sum: reports of 5 and then 3 KiB leave cache_size 3 in the first, and 8
  // with cnt 2 in the second.
  auto r = kNodeRefresh.Run(*pool, {kNodeInfo + node_id, kNodeMonitorCache + node_id},
                            {std::to_string(static_cast<int64_t>(used)), std::to_string(static_cast<int64_t>(total)),
                             std::to_string(Now()), std::to_string(kKeyExpireSeconds), node_id});
  if (!r.ok()) APPLOG_WARNING("NodeInfoRefresh " << node_id << ": " << r.error().ToString());
}

// First fit in list order, so the oldest suitable node wins; priority is not consulted. Type 1
// checks the receive side, the free cache and a bucket, other types just the send side. A result
// with found unset means that no node fits, or that a list could not be read.
service::ExternalScheduler::Found NodeSchedule::GetNode(int64_t need, int64_t size,
                                                        const std::vector<std::string>& skip, int type) {
  Found f;
  auto nodes = GetNodeList();
  if (!nodes.ok()) return f;
  for (const auto& n : *nodes) {
    if (std::find(skip.begin(), skip.end(), n.node_id) != skip.end()) continue;
    int64_t rx = 0, tx = 0;
    APPLOG_TRACE("[cache key]：" << kNodeTasks << n.node_id);
    for (const auto& e : Entries(kNodeTasks + n.node_id)) {
      rx += I(e, "rx_band_width");
      tx += I(e, "tx_band_width");
    }
    // The configured bandwidth is scaled by 1024 to the unit of need and of the task rates. A node
    // with 10 has a capacity of 10240; with 8192 in use a need of 2048 still fits, and with 8193
    // it does not.
    int64_t cap = (type == 1 ? n.rx_band_width : n.tx_band_width) * 1024;
    int64_t use = type == 1 ? rx : tx;
    APPLOG_TRACE("node " << n.node_id << " rx " << rx << " tx " << tx << " capacity " << cap << " use " << use);
    if (type == 1) {
      auto info = cache::DoGetJson(kNodeInfo + n.node_id);
      if (!info.ok()) {
        APPLOG_WARNING("没有取到node的cache状态。node：" << n.node_id);
        continue;
      }
      // The free cache must exceed the size, not merely equal it: with 1000000 total and 999000
      // used, 999 passes and 1000 does not. A record created by a task refresh alone holds 0 for
      // both, so that node is passed over until NodeInfoRefresh reports its cache.
      if (!(size < I(*info, "all_size") - I(*info, "cache_size"))) continue;
    }
    // Choosing a node books nothing. Its use changes when TaskInfoRefresh reports the task, so
    // calls made before that can get the same node.
    if (cap - use >= need) {
      f.node_id = n.node_id;
      break;
    }
  }
  if (f.node_id.empty()) return f;
  APPLOG_TRACE("被分配的node：" << f.node_id);
  if (type != 1) {
    f.found = true;
    return f;
  }
  auto buckets = GetBucketList();
  // A fresh result is returned instead of f, which already carries the node id, so that the caller
  // never gets a node without its bucket for an upload.
  if (!buckets.ok()) return Found{};
  long long best = 1000000000;
  for (const auto& b : *buckets) {
    auto n = cache::DoHLen(kBucketTasks + b);
    long long c = n.ok() ? *n : 0;
    // The strict comparison keeps the first of equals: with 3, 1 and 1 tasks the second bucket is
    // chosen. A bucket without a hash has length 0 and so beats one with tasks.
    if (c < best) {
      best = c;
      f.bucket = b;
    }
  }
  if (f.bucket.empty()) return Found{};
  APPLOG_TRACE("被分配的桶id：" << f.bucket);
  f.found = true;
  return f;
}

service::ExternalScheduler::Found NodeSchedule::GetNode4Rx(uint64_t need, uint64_t cache_kib,
                                                           const std::vector<std::string>& skip) {
  // The casts suppose that both amounts fit in a signed 64-bit integer; a larger one would turn
  // negative and pass the comparisons.
  return GetNode(static_cast<int64_t>(need), static_cast<int64_t>(cache_kib), skip, 1);
}

service::ExternalScheduler::Found NodeSchedule::GetNode4Tx(uint64_t need, uint64_t,
                                                           const std::vector<std::string>& skip) {
  // The cache amount is ignored, as GetNode looks at size for type 1 alone.
  return GetNode(static_cast<int64_t>(need), 0, skip, 2);
}

// Needed because the expiry is set on a whole hash and renewed by each write to it, so one live
// task would keep the entries of dead ones. The clock is read once, and every entry of a pass is
// judged against the same moment.
Status NodeSchedule::SweepOnce() {
  APPLOG_TRACE("timerRemoveInvalidTask doing");
  int64_t now = Now();
  auto sweep = [&](const std::string& key) {
    auto fields = cache::DoHkeys(key);
    if (!fields.ok()) return;
    for (const auto& f : *fields) {
      auto v = cache::DoHGetJson(key, f);
      // An entry exactly 60 s old stays and one of 61 s goes. An entry without update_at counts as
      // stamped 0 and is dropped, while one that cannot be read is left in place.
      if (v.ok() && now - I(*v, "update_at") > kTaskStaleSeconds)
        if (auto st = cache::DoHDel(key, f); !st.ok()) APPLOG_ERROR("sweep " << key << ": " << st.error().ToString());
    }
  };
  auto nodes = GetNodeList();
  if (!nodes.ok()) {
    APPLOG_ERROR("timerRemoveInvalidTask: node list not read, next pass tries again: " << nodes.error().ToString());
    return nodes.error();
  }
  // The nodes are swept before the bucket list is read, so a failure there still leaves this half
  // done.
  for (const auto& n : *nodes) sweep(kNodeTasks + n.node_id);
  auto buckets = GetBucketList();
  if (!buckets.ok()) {
    APPLOG_ERROR("timerRemoveInvalidTask: bucket list not read, next pass tries again: " << buckets.error().ToString());
    return buckets.error();
  }
  for (const auto& b : *buckets) sweep(kBucketTasks + b);
  return {};
}

void NodeSchedule::DoAlert(const std::string& title, const std::string& msg, const std::vector<std::string>& to) {
  std::string url = o_.url_alert;
  std::string body = json{{"title", title}, {"msg", msg}, {"email", to}}.dump();
  std::lock_guard lk(alerts_mu_);
  // The post runs on its own thread so that a slow receiver does not hold up the check, which has
  // the shared lock. The texts are captured by value because the thread can outlive the arguments.
  // A finished thread stays in alerts_ until DrainAlerts joins it.
  alerts_.emplace_back([url, body, msg] {
    APPLOG_TRACE("node报警。msg:" << msg);
    auto a = appkit::http::CallAPI2("POST", url, body, {});
    if (a.error) APPLOG_CRITICAL("alert to " << url << " failed: " << a.error->ToString());
  });
}

void NodeSchedule::DrainAlerts() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(alerts_mu_);
    // The threads are taken out under the mutex but joined outside it, so DoAlert can add others
    // meanwhile. Those added after the swap are not waited for.
    ts.swap(alerts_);
  }
  for (auto& t : ts) t.join();
}

void NodeSchedule::AlertOnce() {
  APPLOG_TRACE("开始执行空闲node检查");
  // Every end of a run, whichever step ends it, moves "ns_naa_" and then
  // releases the lock (members end in reverse order).
  struct End {
    NodeSchedule* s;
    ~End() {
      if (auto st = cache::DoStrSet(kLastAlert, UtcText(s->Now()), kKeyExpireSeconds); !st.ok())
        APPLOG_ERROR("store the alert check time: " << st.error().ToString());
      APPLOG_TRACE("执行空闲node检查结束");
    }
  };
  Held lk = TakeLock("timerNodeAlert");
  End end{this};
  if (!lk.token) {
    APPLOG_ERROR("没有取得共享锁，timerNodeAlert失败。");
    return;
  }
  if (o_.email_list_alert.empty()) {
    APPLOG_ERROR("报警邮件列表没有定义，退出。");
    return;
  }
  std::vector<std::string> to;
  for (size_t a = 0;;) {
    size_t b = o_.email_list_alert.find(',', a);
    to.push_back(o_.email_list_alert.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  int64_t now = Now();
  if (auto last = cache::DoStrGet(kLastAlert); last.ok()) {
    auto t = ParseUtc(*last);
    // A missing or unreadable time does not hold the check back, and an age of exactly 600 s lets
    // it go on.
    if (t && now - *t < kAlertEverySeconds) {
      APPLOG_TRACE("时间未到，退出。上次node报警检查时间：" << *last << " 当前时间：" << UtcText(now));
      return;
    }
  }
  auto nodes = GetNodeList();
  if (!nodes.ok()) return DoAlert("node报警", "取得node列表时报错.err:" + nodes.error().message, to);
  if (nodes->empty()) return DoAlert("node报警", "node列表为空", to);
  auto pool = cache::Get();
  if (!pool) {
    APPLOG_ERROR("node alert check skipped: no Redis connection");
    return;
  }
  // Walks from the newest node, the reverse of GetNode. As that fills the oldest nodes first, an
  // idle one is more likely to be met early here.
  for (auto it = nodes->rbegin(); it != nodes->rend(); ++it) {
    const std::string& id = it->node_id;
    // The script answers with one of three words or with the record's JSON, which begins with a
    // brace and cannot be mistaken for a word. A refresh stamped after now was taken gives a
    // negative age, which does not count as silent.
    auto look = kAlertLook.Run(*pool, {kNodeInfo + id},
                               {std::to_string(now), std::to_string(kTaskStaleSeconds),
                                std::to_string(kKeyExpireSeconds), id});
    if (!look.ok()) {
      APPLOG_ERROR("node info of " << id << ": " << look.error().ToString());
      return;
    }
    const std::string& said = look->str;
    // This silence was reported by an earlier check. The node is not considered idle either, and
    // the flag stays until NodeInfoRefresh clears it.
    if (said == "alerted") continue;
    if (said == "marked") {
      DoAlert("node报警", "node长时间没有相应，可能奔溃了，请调查。node_id:" + id, to);
      continue;
    }
    // The script has just stored an idle record stamped now, and the run ends without an alert. If
    // the node still has not reported when a check looks at it 600 s later, the record is older
    // than 60 s and the node is alerted as silent.
    if (said == "missing") {
      APPLOG_WARNING("没有取得node当前使用情况信息。node:" << id);
      return;
    }
    // Parsing without exceptions gives a discarded value on bad text, which I() reads as 0.
    json info = json::parse(said, nullptr, false);
    int64_t rx = 0, tx = 0;
    for (const auto& e : Entries(kNodeTasks + id)) {
      rx += I(e, "rx_band_width");
      tx += I(e, "tx_band_width");
    }
    // Idle means no booked bandwidth in either direction and no cache in use. One such node is
    // enough, so the run ends here without looking at the older ones.
    if (rx == 0 && tx == 0 && I(info, "cache_size") == 0) {
      APPLOG_TRACE("有空闲node。node：" << id);
      return;
    }
  }
  // Reached when every node in the list was silent or busy.
  DoAlert("node报警", "没有可用node。", to);
}

Status NodeSchedule::Start() {
  APPLOG_TRACE("timerRemoveInvalidTask start");
  // The returned status is dropped because SweepOnce logs its own failures. If the sweep cannot be
  // started, the alert check is not started either.
  if (auto st = sweep_.StartEvery(std::chrono::seconds(kTaskStaleSeconds), [this] { (void)SweepOnce(); },
                                  [this] { (void)SweepOnce(); });
      !st.ok())
    return st;
  // The value the callback returns is the wait before the next run, here 600000 ms.
  return alert_.Start(std::chrono::milliseconds(0), [this] {
    AlertOnce();
    return std::chrono::milliseconds(kAlertEverySeconds * 1000);
  });
}

Result<std::unique_ptr<NodeSchedule>> InitA(const std::string& profile_path) {
  utils::config::IniFile ini;
  if (auto st = appkit::NewConfig(profile_path).Load(&ini); !st.ok()) {
    APPLOG_CRITICAL(st.error().message);
    return st.error();
  }
  if (!ini.HasSection("sch_main")) {
    APPLOG_CRITICAL("exschd profile: no [sch_main]");
    return Error::Invalid("exschd profile: no [sch_main]");
  }
  const auto& m = ini.Section("sch_main");
  // Names the log4cxx XML configuration, not the log itself; the output path is set inside that
  // XML.
  std::string log_file = m.String("log_file");
  Options o;
  o.email_list_alert = m.String("email_list_alert");
  o.url_alert = m.String("url_alert");
  if (!log_file.empty()) {
    // The locale is set before the logger is configured, as several messages of the scheduler are
    // Chinese and would otherwise lose their characters.
    if (!appkit::UseUtf8Ctype()) APPLOG_WARNING("no UTF-8 locale: non-ASCII log texts are written as \"?\"");
    log4cxx::xml::DOMConfigurator::configure(log_file);
  }
  if (!ini.HasSection("sch_redis")) return Error::Invalid("exschd profile: no [sch_redis]");
  if (!ini.HasSection("sch_db_zone")) {
    APPLOG_CRITICAL("exschd profile: no [sch_db_zone]");
    return Error::Invalid("exschd profile: no [sch_db_zone]");
  }
  const auto& r = ini.Section("sch_redis");
  const auto& d = ini.Section("sch_db_zone");
  std::string redis_url = r.String("url"), db_url = d.String("url");
  // An absent value and an empty one are treated alike. The test comes before the database is
  // opened, so an incomplete profile opens no connection.
  if (log_file.empty() || redis_url.empty() || db_url.empty())
    return Error::Invalid("exschd profile: log_file, [sch_redis] url and [sch_db_zone] url are required");
  auto h = appkit::db::OpenDB(db_url, static_cast<int>(d.Int("max_life_time", 300)),
                              static_cast<int>(d.Int("max_open_conns", 1000)), static_cast<int>(d.Int("max_idle_conns", 20)));
  if (!h.ok()) {
    APPLOG_ERROR("open db error.");
    return h.error();
  }
  APPLOG_INFO("[db opened]");
  // The index 10 must be the same in each zone that shares the account. The cache is reached
  // through free functions, so this has to precede any use of a NodeSchedule.
  if (auto st = cache::Init(redis_url, static_cast<int>(r.Int("max_idles", 3)), static_cast<int>(r.Int("idle_timeout", 240)),
                            10, "");
      !st.ok())
    return st.error();
  // Makes an unreachable Redis fail the start, instead of showing later as refreshes that are
  // logged and lost.
  if (auto st = cache::Ping(); !st.ok()) return st.error();
  // The periodic jobs are not running yet; the caller has to call Start.
  return std::make_unique<NodeSchedule>(*h, std::move(o));
}

}  // namespace tarni::zone::exschd
