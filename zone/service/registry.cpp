#include "zone/service/registry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/appkit/appkit.h"
#include "utils/utils/http/server.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/log/log.h"
#include "wire/zone/node_call.h"

namespace tarni::zone::service {

namespace json = utils::json;

// ---------------------------------------------------------------- storages

bool Node::CanSave(uint64_t size, const std::string& type) const {
  if (!info) return false;
  for (const auto& s : info->storages) {
    if (s.type != type) continue;
    if (type == "fs" || type == "nas") {
      if (s.free_size >= size) return true;
    } else if (type == "s3") {
      uint64_t room = s.cache_used_size >= s.cache_total_size ? 0 : s.cache_total_size - s.cache_used_size;
      if (room >= size) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- watchers

void NodeManage::AddWatcher(NodeWatcher* w) {
  if (!w) return;
  std::lock_guard lk(mu_);
  watchers_.push_back(w);
}
std::vector<NodeWatcher*> NodeManage::Watchers() {
  std::lock_guard lk(mu_);
  return watchers_;
}
void NodeManage::NotifyNodeOnline(const Node& n) {
  std::lock_guard lk(presence_mu_);
  for (auto* w : Watchers()) w->OnNodeOnline(n);
}
void NodeManage::NotifyNodeKeepalive(const Node& n) {
  for (auto* w : Watchers()) w->OnNodeKeepalive(n);
}
void NodeManage::NotifyNodeOffline(const Node& n) {
  std::lock_guard lk(presence_mu_);
  for (auto* w : Watchers()) w->OnNodeOffline(n);
}

// ---------------------------------------------------------------- passwords and tokens

std::string PasswordDigest(const std::string& password) { return msg::NodePasswordDigest(password); }

bool PasswordMatches(const models::Node& row, const std::string& password) {
  if (password.empty() || row.password.empty()) return false;
  return utils::http::ConstantTimeEquals(PasswordDigest(password), row.password);
}

std::string NodeTokenKey(const models::Node& row) { return std::string(kNodeTokenSalt) + row.password; }

Result<std::string> NodeToken(const models::Node& row) {
  return utils::jwt::SignHS256({{"iss", row.id}}, NodeTokenKey(row));
}

namespace {

// 16 bytes of the system's random source as 32 lower-case hex digits.
Result<std::string> GeneratePassword() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Error::Internal(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Entry(const std::map<std::string, std::string>& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

utils::db::TimePoint ToTime(int64_t unix) { return utils::db::TimePoint(std::chrono::seconds(unix)); }

}  // namespace

// ---------------------------------------------------------------- registry

NodeRegistry::NodeRegistry(RegistryOptions o)
    : o_(std::move(o)), offline_(1, [this](std::string id) { return Offline(std::move(id)); }) {
  if (!o_.now)
    o_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  offline_.Start();
}

NodeRegistry::~NodeRegistry() = default;

int64_t NodeRegistry::Now() const { return o_.now(); }

namespace {
utils::Error NotAws() { return utils::Error::Invalid("the id belongs to a node that is not aws", 107); }
}  // namespace

Result<NodeRegistry::Registered> NodeRegistry::Register(const msg::NodeRegisterReq& req, const std::string& addr) {
  // A registrant cannot place itself ahead of the nodes the system's own
  // node program registers (priority 0, lower is chosen first).
  if (req.priority < kMinPriority || req.priority > kMaxPriority)
    return utils::Error::Invalid("node priority " + std::to_string(req.priority) + " outside " +
                                     std::to_string(kMinPriority) + ".." + std::to_string(kMaxPriority),
                                 107);
  Registered out;
  if (req.type == models::kNodeCommon) {
    auto pw = GeneratePassword();
    if (!pw.ok()) return pw.error();
    out.password = *pw;
    models::Node& n = out.row;
    n.id = appkit::GetMongoObjectId();
    n.password = PasswordDigest(out.password);
    n.addr = addr;
    n.enable = false;
    n.priority = req.priority;
    n.type = models::kNodeCommon;
    n.registered_at = ToTime(Now());
    if (auto st = models::InsertNode(*o_.db, n); !st.ok()) return st.error();
    return out;
  }
  if (req.type == models::kNodeAws) {
    if (!req.has_aws) return utils::Error::Invalid("aws node without instance metadata", 107);
    std::string instance = Entry(req.aws, "instance-id");
    // An empty id would make a row nobody can name, and a 24-hex id could
    // take the row of a common node: only the cloud's own id form is taken.
    if (!models::IsInstanceId(instance))
      return utils::Error::Invalid("aws node with an unusable instance id", 107);
    // The addresses become the host the zone calls and the host handed to
    // clients: checked as the console's node edit checks an address.
    std::string local = Entry(req.aws, "local-ipv4"), pub = Entry(req.aws, "public-ipv4");
    if (!models::IsIpAddress(local)) return utils::Error::Invalid("aws node with an unusable local-ipv4", 107);
    if (!pub.empty() && !models::IsIpAddress(pub))
      return utils::Error::Invalid("aws node with an unusable public-ipv4", 107);
    auto pw = GeneratePassword();
    if (!pw.ok()) return pw.error();
    out.password = *pw;
    models::Node& n = out.row;
    auto existing = models::GetNode(*o_.db, instance);
    if (!existing.ok() && !models::IsNotExist(existing.error())) return existing.error();
    if (existing.ok()) n = *existing;
    n.id = instance;
    n.password = PasswordDigest(out.password);
    n.addr = local;
    n.enable = false;
    n.priority = req.priority;
    n.public_ip = pub;
    std::string type = Entry(req.aws, "instance-type");
    n.rx_bandwidth = models::InstanceTypeRxBandwidth(type);
    n.tx_bandwidth = models::InstanceTypeTxBandwidth(type);
    n.type = models::kNodeAws;
    // One registration of an instance at a time: the row is written only by
    // the registration that inserts it, or by one that finds no other
    // registration pending (one statement each, so concurrent registrations
    // of one instance cannot both hand out a password).
    auto pending = [&] {
      TLOGF_ERROR("node register: a registration of instance %s is pending its login; refused\n", instance.c_str());
      return utils::Error::Make(utils::ErrorKind::kDuplicate,
                                "a registration of instance " + instance + " is pending its first login");
    };
    if (!existing.ok()) {
      n.registered_at = ToTime(Now());
      auto st = models::InsertNode(*o_.db, n);
      if (st.ok()) return out;
      if (st.error().kind != utils::ErrorKind::kDuplicate) return st.error();
      // Another registration inserted the row first.
      auto now_row = models::GetNode(*o_.db, instance);
      if (!now_row.ok()) return now_row.error();
      if (now_row->type != models::kNodeAws) return NotAws();
      return pending();
    }
    if (existing->type != models::kNodeAws) return NotAws();
    n.registered_at = ToTime(Now());
    auto cutoff = ToTime(Now() - static_cast<int64_t>(o_.keepalive_timeout.count()));
    auto st = models::ReRegisterCloudNode(
        *o_.db, n, {"password", "addr", "enable", "priority", "public_ip", "rx_bandwidth", "tx_bandwidth"}, cutoff);
    if (st.ok()) return out;
    if (!models::IsNotExist(st.error())) return st.error();
    auto now_row = models::GetNode(*o_.db, instance);
    if (!now_row.ok()) return now_row.error();
    if (now_row->type != models::kNodeAws) return NotAws();
    return pending();
  }
  TLOGF_ERROR("unknown node type:%s\n", req.type.c_str());
  return utils::Error::Invalid("unknown node type:" + req.type + "\n");
}

Result<std::string> NodeRegistry::Login(const msg::NodeLoginReq& req, models::Node row) {
  auto live = Get(req.id, &row);
  if (!live.ok()) return live.error();
  Node& n = *live;
  int64_t now = Now();
  n.row.last_login_at = ToTime(now);
  n.row.enable = true;
  n.version = req.version;
  n.ubex_version = req.ubex_version;
  n.os = req.os;
  n.interface_addrs = req.interface_addrs;
  msg::NodeInfo info;
  info.storages = req.storages;
  n.info = std::move(info);
  n.update_timestamp = now;
  // A login whose live entry is not stored would leave the node offline
  // behind a token: the store's failure is the answer.
  if (auto st = PutLive(n); !st.ok()) return st.error();
  auto token = NodeToken(n.row);
  if (!token.ok()) {
    TLOGF_ERROR("node(%s) token signing failed: %s\n", n.row.id.c_str(), token.error().message.c_str());
    return token.error();
  }
  std::vector<std::string> cols = {"last_login_at", "enable"};
  bool kept = std::find(req.interface_addrs.begin(), req.interface_addrs.end(), n.row.interface_addr) !=
              req.interface_addrs.end();
  if (!kept && !req.interface_addrs.empty() && req.interface_addrs.front().size() <= models::kInterfaceAddrMax) {
    n.row.interface_addr = req.interface_addrs.front();
    cols.push_back("interface_addr");
  }
  if (auto st = models::UpdateNode(*o_.db, n.row, cols); !st.ok())
    TLOGF_ERROR("node(%s) login not saved: %s\n", n.row.id.c_str(), st.error().message.c_str());
  if (o_.watchers) o_.watchers->NotifyNodeOnline(n);
  return *token;
}

Status NodeRegistry::Keepalive(const std::string& id, const std::optional<msg::NodeInfo>& info,
                               const models::Node* row) {
  auto live = Get(id, row);
  if (!live.ok()) return live.error();
  Node& n = *live;
  if (!IsOnline(n, false)) return utils::Error::Make(utils::ErrorKind::kPermission, "not allowed");
  if (info) n.info = info;
  n.update_timestamp = Now();
  if (auto st = PutLive(n); !st.ok()) return st;
  if (o_.watchers) o_.watchers->NotifyNodeKeepalive(n);
  return {};
}

Status NodeRegistry::PutLive(const Node& n) {
  auto st = o_.nodes->Put(n.row.id, json::ToValue(n));
  if (!st.ok()) TLOGF_ERROR("node(%s) live state not written: %s\n", n.row.id.c_str(), st.error().message.c_str());
  return st;
}

Result<Node> NodeRegistry::Get(const std::string& id, const models::Node* row) {
  models::Node r;
  if (row) {
    r = *row;
  } else {
    auto got = models::GetNode(*o_.db, id);
    if (!got.ok()) return got.error();
    r = std::move(*got);
  }
  Node n;
  auto cached = o_.nodes->Get(id);
  if (cached.ok()) {
    if (auto e = json::Decode(*cached, n); !e.ok())
      return utils::Error::Make(utils::ErrorKind::kProtocol, "live node(" + id + "): " + e.error().message);
  } else if (cached.error().kind == utils::ErrorKind::kNotFound) {
    TLOGF_WARNING("get node(%s) failed, create new node\n", id.c_str());
    n = Node{};
    n.row = r;
    (void)PutLive(n);  // logged; the next read makes it again
  } else {
    // Redis failed: a failed live read, never a node that merely reads as
    // offline (its stored state, which may be newer, is left alone).
    TLOGF_WARNING("get node(%s) failed: %s\n", id.c_str(), cached.error().message.c_str());
    return cached.error();
  }
  n.row = std::move(r);
  return n;
}

namespace {
// Parsed entries kept at most; beyond it the memory starts afresh.
constexpr size_t kParsedMax = 1 << 16;
// Entries to parse are shared out among the side threads when there are
// this many per share or more (parsing costs about 9 us an entry), in at
// most kParseShares shares (the caller's own included).
constexpr size_t kParseShare = 125;
constexpr size_t kParseShares = 8;

struct Decoded {
  std::shared_ptr<Node> node;
  std::string error;  // set when the entry does not decode
};

// Parses texts[at[k]] into out[k] for k in [from, to).
void DecodeRange(const std::vector<std::optional<std::string>>& texts, const std::vector<size_t>& at,
                 std::vector<Decoded>& out, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) {
    auto n = std::make_shared<Node>();
    if (auto e = json::Decode(*texts[at[k]], *n); !e.ok()) out[k].error = e.error().message;
    else out[k].node = std::move(n);
  }
}

}  // namespace

Result<std::vector<NodeRef>> NodeRegistry::GetManyRefs(const std::vector<std::string>& ids, const RowsFn& rows_fn) {
  auto live = o_.nodes->GetMany(ids);
  if (!live.ok()) {
    TLOGF_WARNING("get %zu nodes failed: %s\n", ids.size(), live.error().message.c_str());
    return live.error();
  }
  // The entries whose stored text changed since the last call are parsed
  // first (shared out among the side threads when there are many: right
  // after all nodes kept alive, every entry has changed); parsing has no
  // effects, so the node-table reads and the live entries made again below
  // keep their order.
  std::vector<std::shared_ptr<const Node>> known(ids.size());
  std::vector<size_t> fresh;  // indices into ids of the entries to parse
  {
    std::lock_guard lk(parsed_mu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::optional<std::string>& text = (*live)[i];
      if (!text) continue;
      if (auto p = parsed_.find(ids[i]); p != parsed_.end() && p->second.text == *text) known[i] = p->second.node;
      else fresh.push_back(i);
    }
  }
  std::vector<Decoded> decoded(fresh.size());
  size_t shares = o_.side ? std::min(kParseShares, std::max<size_t>(1, fresh.size() / kParseShare)) : 1;
  if (shares > 1) {
    SideJobs others(o_.side);
    size_t per = (fresh.size() + shares - 1) / shares;
    for (size_t from = per; from < fresh.size(); from += per) {
      size_t to = std::min(fresh.size(), from + per);
      others.Offer([&, from, to] { DecodeRange(*live, fresh, decoded, from, to); });
    }
    DecodeRange(*live, fresh, decoded, 0, std::min(per, fresh.size()));
    others.Finish();
  } else {
    DecodeRange(*live, fresh, decoded, 0, fresh.size());
  }
  std::map<std::string, models::Node> rows = rows_fn();
  std::vector<NodeRef> out;
  out.reserve(ids.size());
  size_t next_fresh = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    Decoded* d = next_fresh < fresh.size() && fresh[next_fresh] == i ? &decoded[next_fresh++] : nullptr;
    NodeRef n;
    if (auto it = rows.find(id); it != rows.end()) {
      n.row = std::move(it->second);
    } else {
      auto got = models::GetNode(*o_.db, id);
      if (!got.ok()) {
        // A row that is gone passes the node over; a table that cannot be
        // read fails the choice (500), never "node not found".
        if (!models::IsNotExist(got.error())) return got.error();
        TLOGF_WARNING("choose node: node(%s) passed over: %s\n", id.c_str(), got.error().message.c_str());
        continue;
      }
      n.row = std::move(*got);
    }
    if (known[i]) {
      n.live = std::move(known[i]);
    } else if (d) {
      if (!d->node) {
        TLOGF_WARNING("choose node: node(%s) passed over: live node(%s): %s\n", id.c_str(), id.c_str(),
                      d->error.c_str());
        continue;
      }
      n.live = d->node;
      std::lock_guard lk(parsed_mu_);
      if (parsed_.size() >= kParsedMax) parsed_.clear();
      Parsed& p = parsed_[id];
      p.text = std::move(*(*live)[i]);
      p.node = std::move(d->node);
    } else {
      TLOGF_WARNING("get node(%s) failed, create new node\n", id.c_str());
      Node made;
      made.row = n.row;
      (void)PutLive(made);  // logged; the next read makes it again
      made.row = {};
      n.live = std::make_shared<const Node>(std::move(made));
    }
    out.push_back(std::move(n));
  }
  return out;
}

bool NodeRegistry::IsOnline(const NodeRef& n, bool kick) { return IsOnline(n.live->update_timestamp, n.row, kick); }

bool NodeRegistry::IsOnline(const Node& n, bool kick) { return IsOnline(n.update_timestamp, n.row, kick); }

bool NodeRegistry::IsOnline(int64_t update_timestamp, const models::Node& n_row, bool kick) {
  int64_t now = Now();
  bool online = update_timestamp > 0 && now - update_timestamp <= static_cast<int64_t>(o_.keepalive_timeout.count());
  if (online) return true;
  if (kick) {
    if (update_timestamp > 0) {
      models::Node row = n_row;
      row.last_update_at = ToTime(update_timestamp);
      row.enable = false;
      if (auto st = models::UpdateNode(*o_.db, row, {"last_update_at", "enable"}); !st.ok())
        TLOGF_ERROR("node(%s) offline state not saved: %s\n", row.id.c_str(), st.error().message.c_str());
    }
    {
      std::lock_guard lk(drain_mu_);
      ++pending_;
    }
    if (auto st = offline_.PutNoWait(n_row.id); !st.ok()) {
      TLOGF_WARNING("node(%s) offline handling dropped (%s); the next read retries it\n", n_row.id.c_str(),
                    st.error().message.c_str());
      std::lock_guard lk(drain_mu_);
      --pending_;
      drain_cv_.notify_all();
    }
  }
  TLOGF_WARNING("node isn't online, %lld %lld\n", static_cast<long long>(update_timestamp),
                static_cast<long long>(now));
  return false;
}

Status NodeRegistry::Offline(std::string id) {
  TLOGF_WARNING("Del node(%s) cache\n", id.c_str());
  if (auto st = o_.nodes->Del(id); !st.ok())
    TLOGF_ERROR("node(%s) live entry not removed: %s\n", id.c_str(), st.error().message.c_str());
  Node n;
  if (auto row = models::GetNode(*o_.db, id); row.ok()) n.row = std::move(*row);
  else n.row.id = id;
  if (o_.watchers) o_.watchers->NotifyNodeOffline(n);
  {
    std::lock_guard lk(drain_mu_);
    --pending_;
  }
  drain_cv_.notify_all();
  return {};
}

void NodeRegistry::Drain() {
  std::unique_lock lk(drain_mu_);
  drain_cv_.wait(lk, [this] { return pending_ == 0; });
}

uint64_t NodeRegistry::Uptime(const Node& n) {
  if (!IsOnline(n, false)) return 0;
  int64_t login = n.row.last_login_at ? n.row.last_login_at->time_since_epoch().count() : 0;
  return n.update_timestamp > login ? static_cast<uint64_t>(n.update_timestamp - login) : 0;
}

Result<Node> NodeRegistry::GetOnline(const std::string& id) {
  auto n = Get(id);
  if (!n.ok()) return n.error();
  if (!IsOnline(*n, true)) return utils::Error::Make(utils::ErrorKind::kUnavailable, "node is offline");
  return n;
}

}  // namespace tarni::zone::service
