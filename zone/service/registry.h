#pragma once
// The node registry: nodes register (and get an id and a password), log in
// (and get a node token), keep alive, and are found offline when they are
// read after their keep-alive time-out. The durable row is the node table;
// the live state is one JSON entry per node in the Redis hash "tarni:nodes"
// (behind the configured key prefix).
//
// Node passwords are never stored: the row holds their SHA-256 digest, and
// the node token (HS256, the one claim "iss" = node id) is signed with the
// node-token salt followed by that digest, so a new registration voids the
// old token.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/utils/cache/store.h"
#include "utils/utils/db/db.h"
#include "utils/utils/json/json.h"
#include "utils/utils/pool/worker_pool.h"
#include "utils/utils/status/status.h"
#include "zone/models/models.h"
#include "zone/service/side_work.h"
#include "wire/zone/records.h"

namespace tarni::zone::service {

using utils::Result;
using utils::Status;

// The live node: its row (read from the table on every access, never stored
// in Redis) and what the node reported.
struct Node {
  models::Node row;
  std::string version, ubex_version, os;
  std::vector<std::string> interface_addrs;
  std::optional<msg::NodeInfo> info;
  int64_t upload_schedule_times = 0;
  int64_t download_schedule_times = 0;
  int64_t update_timestamp = 0;  // Unix seconds of the last login or accepted keep-alive

  // Whether a storage of that type has room for `size` bytes.
  bool CanSave(uint64_t size, const std::string& type) const;

  TARNI_JSON(s, f) {
    f("Version", s.version);
    f("UbexVersion", s.ubex_version);
    f("OS", s.os);
    f("InterfaceAddrs", s.interface_addrs);
    f("Info", s.info);
    f("UploadScheduleTimes", s.upload_schedule_times);
    f("DownloadScheduleTimes", s.download_schedule_times);
    f("UpdateTimestamp", s.update_timestamp);
  }
};

// A node as a choice among many reads it: its row and its live entry, the
// entry shared with the registry's memory of parsed entries (never copied
// for a candidate that is only ranked; Take makes the one node chosen).
struct NodeRef {
  models::Node row;
  std::shared_ptr<const Node> live;  // without its row

  Node Take() && {
    Node n = *live;
    n.row = std::move(row);
    return n;
  }
};

class NodeWatcher {
 public:
  virtual ~NodeWatcher() = default;
  virtual void OnNodeKeepalive(const Node& n) = 0;
  virtual void OnNodeOffline(const Node& n) = 0;
  virtual void OnNodeOnline(const Node& n) = 0;
};

// The watcher list: each notification reaches the watchers in
// registration order. `mu_` guards only the list: keep-alives run at the
// same time as each other and as everything else, never one waiting for
// another's Redis round trips. Logins and going offline take turns
// (`presence_mu_`): a storage watcher takes a node's labels off with a read
// and then removals, and a login's additions between the two would be
// removed with them, leaving an online node without its storages.
class NodeManage {
 public:
  void AddWatcher(NodeWatcher* w);
  void NotifyNodeOnline(const Node& n);
  void NotifyNodeKeepalive(const Node& n);
  void NotifyNodeOffline(const Node& n);

 private:
  std::vector<NodeWatcher*> Watchers();

  std::mutex mu_;
  std::mutex presence_mu_;
  std::vector<NodeWatcher*> watchers_;
};

// The priorities a registration may ask for (lower is chosen first; the
// system's own node program registers with 0).
inline constexpr int64_t kMinPriority = 0;
inline constexpr int64_t kMaxPriority = INT32_MAX;

// The 20-character node-token salt.
inline constexpr const char* kNodeTokenSalt = "q8Zt3VwN6kRb2HsX9mLc";

// The digest kept in the row for a password.
std::string PasswordDigest(const std::string& password);
// Constant-time check of a password against the row's digest; an empty
// password or an empty digest never matches.
bool PasswordMatches(const models::Node& row, const std::string& password);
// The node token of a row, and the key that signs and checks it.
std::string NodeTokenKey(const models::Node& row);
Result<std::string> NodeToken(const models::Node& row);

struct RegistryOptions {
  std::shared_ptr<utils::db::Database> db;
  std::shared_ptr<utils::cache::CacheStore> nodes;  // the hash "tarni:nodes" (a RedisMap)
  std::chrono::seconds keepalive_timeout{30};
  NodeManage* watchers = nullptr;
  // The clock in Unix seconds (tests move it).
  std::function<int64_t()> now;
  // Threads beside a caller's for parsing many live entries at once; none:
  // the caller parses them alone.
  SideWork* side = nullptr;
};

// The error kinds the routes map: kPermission for a keep-alive of a node
// that is not online (403/106); kInvalidArgument for a registration that is
// refused (400/107); kDuplicate for a registration of a cloud instance
// while another registration of it waits for its login (403/106);
// everything else is a store failure (500/151).
//
// A cloud instance registers again only when its previous registration was
// followed by a login or is older than the keep-alive time-out, so of many
// registrations of one instance at once exactly one gets a password.
class NodeRegistry {
 public:
  explicit NodeRegistry(RegistryOptions o);
  ~NodeRegistry();

  struct Registered {
    models::Node row;
    std::string password;  // the new password, given to the node once
  };
  // `addr`: the caller's address as the API layer trusts it.
  Result<Registered> Register(const msg::NodeRegisterReq& req, const std::string& addr);
  // After the route found the row and the password matched: the node token.
  // `row`: the node's row as read when its password was checked; the token
  // is signed from that row, never from a later read that a registration
  // meanwhile may have given another password.
  Result<std::string> Login(const msg::NodeLoginReq& req, models::Node row);
  // `row`: the node row when the caller read it already (the token check does).
  Status Keepalive(const std::string& id, const std::optional<msg::NodeInfo>& info,
                   const models::Node* row = nullptr);

  // The live node; `row` when the caller has it already. A Redis failure is
  // returned as it is (a failed live read), never read as an offline node.
  Result<Node> Get(const std::string& id, const models::Node* row = nullptr);
  // The live nodes of several ids, their entries read in one command; in id
  // order, rows from `rows`, called once after the live entries were read
  // and parsed (so that a caller can read the rows meanwhile) and not at all
  // when the live read fails (an id missing there has its row read alone).
  // An id whose row cannot be read or whose entry does not decode is passed
  // over and logged, as is an entry not there yet (made afresh, offline). A
  // failed live read fails the call: a store failure, never "no node".
  // Entries whose stored text has not changed since the last call are not
  // parsed again; each live entry is shared with the memory of parsed
  // entries rather than copied.
  using RowsFn = std::function<std::map<std::string, models::Node>()>;
  Result<std::vector<NodeRef>> GetManyRefs(const std::vector<std::string>& ids, const RowsFn& rows);
  // Online when the last keep-alive second lies at most the time-out in
  // the past. With `kick`, an offline node is marked so in its row, and its
  // live entry is removed and the watchers told in the background.
  bool IsOnline(const Node& n, bool kick);
  bool IsOnline(const NodeRef& n, bool kick);
  // Seconds from the last login to the last keep-alive; 0 when offline.
  uint64_t Uptime(const Node& n);
  // The live node when it is online (read with kick), else an error.
  Result<Node> GetOnline(const std::string& id);

  // Waits until the background offline handling queued so far has run (tests).
  void Drain();

 private:
  int64_t Now() const;
  Status PutLive(const Node& n);
  bool IsOnline(int64_t update_timestamp, const models::Node& row, bool kick);
  Status Offline(std::string id);

  RegistryOptions o_;
  // The last parsed live entry of each node, by its stored text (GetManyRefs).
  struct Parsed {
    std::string text;
    std::shared_ptr<const Node> node;  // without its row
  };
  std::mutex parsed_mu_;
  std::unordered_map<std::string, Parsed> parsed_;

  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  int pending_ = 0;
  // Last, so that it is stopped first: its worker uses the members above.
  utils::pool::WorkerPool<std::string> offline_;
};

}  // namespace tarni::zone::service
