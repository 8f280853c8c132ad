/*
 * Answers the zone and node requests of the consoles from three sources: zone records are read
 * from the database, zone changes go to the manager, and node data is read from or written to the
 * zone itself. A call to a zone needs the stored zone and the manager code first, so those views
 * run ReadZone or a list query, then ManagerCode, then ZoneClient. The helpers that return bool
 * write the error answer themselves before returning false, so a view must return at once and
 * write nothing more.
 */
#include "admin_common/console/zone_views.h"

#include "admin_common/console/checks.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/replies.h"
#include "admin_common/domain/repos/order.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/infras/rpc/rpc.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace http = utils::http;

// Builds the zone object in the order its keys are added. The secret_key of the zone is not among
// them, so no reply made here carries it.
nlohmann::ordered_json ZoneReply(const Zone& z, const std::optional<nlohmann::ordered_json>& stat, bool with_stat) {
  nlohmann::ordered_json r = {{"id", z.id}, {"name", z.name}, {"host", z.host}, {"description", z.description},
                              {"type", z.type}};
  // Three outcomes: no "stat" key without with_stat, null when statistics were wanted but are not
  // at hand, and the object otherwise.
  if (with_stat) r["stat"] = stat ? *stat : nlohmann::ordered_json();
  r["create_at"] = UnixOf(z.create_at);
  r["update_at"] = UnixOf(z.update_at);
  return r;
}

namespace {

// Sums the node figures of one zone. Two online nodes with 100 and 50 total and 40 and 10 free
// give online_nodes_cnt 2, total_storage_size 150 and free_storage_size 50.
nlohmann::ordered_json ZoneStat(const rpc::NodesRsp& list) {
  int64_t online = 0, up = 0, down = 0;
  uint64_t total = 0, free = 0, rx = 0, tx = 0;
  nlohmann::ordered_json nodes;  // null when the zone reports no node
  if (list.total > 0) {
    nodes = nlohmann::ordered_json::array();
    for (const auto& n : list.nodes) {
      if (n.is_online) ++online;
      total += n.total_storage_size;
      free += n.free_storage_size;
      rx += n.rx_bandwidth_usage;
      tx += n.tx_bandwidth_usage;
      up += n.upload_tasks_num;
      down += n.download_tasks_num;
      // Encoding the node to text and parsing it again reuses the node's own JSON mapping, so its
      // keys here match those GetNodeView returns.
      nodes.push_back(nlohmann::ordered_json::parse(json::Encode(n)));
    }
  }
  // The node count is the total the zone reports, not the length of the list; with a total of 0
  // the sums stay 0 and "nodes" is null.
  return {{"nodes_cnt", list.total},          {"online_nodes_cnt", online},   {"total_storage_size", total},
          {"free_storage_size", free},        {"rx_bandwidth_usage", rx},     {"tx_bandwidth_usage", tx},
          {"upload_tasks_num", up},           {"download_tasks_num", down},   {"nodes", nodes}};
}


// The manager code of the installation; false when answered 500/151.
bool ManagerCode(http::Context& c, const ConsoleScope& s, std::string* out) {
  auto sc = ServerConfigRepo(s.rt->tarni_db).GetServerConfig();
  if (!sc.ok()) {
    WriteError(c, (*s.errors)(kDatabase).With(sc.error().message));
    return false;
  }
  *out = sc->tarni_manager_code;
  return true;
}

rpc::ZoneRPC ZoneClient(const ConsoleScope& s, const Zone& z, const std::string& code) {
  return rpc::ZoneRPC(z, code, s.rt->zone_token_salt);
}

// Paging and the one order key of a zone list; false when answered 400/107.
bool ZoneListQuery(http::Context& c, const ConsoleScope& s, ZoneQuery* q) {
  // Three cases: a paging error is answered, a page sets limit and offset, and with neither the
  // query keeps its defaults.
  auto p = GetPagination(c.req);
  if (p.error) {
    WriteError(c, (*s.errors)(kInvalidParam).With(p.error->Text()));
    return false;
  }
  if (p.page) {
    q->base.limit = p.page->Limit();
    q->base.offset = p.page->Offset();
  }
  const std::string& order = c.req.Query("order_by");
  if (!order.empty()) {
    // The key comes from the request, so it must pass the zone order rule before it reaches the
    // query.
    if (!ValidateOrderKeys(ZoneOrderRule(), {order}).ok()) {
      WriteError(c, (*s.errors)(kInvalidParam).With("invalid param"));
      return false;
    }
    q->base.orders = {order};
  }
  return true;
}

// Any failed read is answered with the database error; there is no separate answer for a missing
// zone.
bool ReadZone(http::Context& c, const ConsoleScope& s, const std::string& id, Zone* out) {
  auto z = ZoneRepo(s.rt->tarni_db).GetById(id);
  if (!z.ok()) {
    WriteError(c, (*s.errors)(kDatabase).With(z.error().message));
    return false;
  }
  *out = *z;
  return true;
}

// The JSON object body; false when answered 400/107.
bool ObjectBody(http::Context& c, const ConsoleScope& s, json::Value* out) {
  *out = json::Value::parse(c.req.body, nullptr, false);
  // Parsing runs with exceptions off, so malformed text shows up as a discarded value and gets the
  // same answer as an array or a bare number.
  if (out->is_discarded() || !out->is_object()) {
    WriteError(c, (*s.errors)(kInvalidParam).With("request body is not a JSON object"));
    return false;
  }
  return true;
}

// An optional key of `want` type ("text" or "integer"): null when absent;
// false when present with another type (answered 400/107).
bool Key(http::Context& c, const ConsoleScope& s, const json::Value& body, const char* key, bool text,
         const json::Value** out) {
  *out = nullptr;
  // Clearing the output first lets callers reuse one pointer for several keys without seeing the
  // previous value. An explicit null counts as absent.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // No conversion is tried: for an integer key, 5 passes while "5" and 5.0 are refused.
  if (text ? !it->is_string() : !it->is_number_integer()) {
    WriteError(c, (*s.errors)(kInvalidParam)
                      .With(std::string("field ") + key + ": expected " + (text ? "text" : "integer")));
    return false;
  }
  *out = &*it;
  return true;
}

}  // namespace

// Carries "stat" as null, the same shape as a listed zone whose nodes could not be read.
nlohmann::ordered_json NewZoneRecord(const Zone& z) { return ZoneReply(z, std::nullopt, true); }

void GetZonesView(http::Context& c, const ConsoleScope& s) {
  ZoneQuery q;
  if (!ZoneListQuery(c, s, &q)) return;
  q.filter = c.req.Query("filter");
  q.company_id = c.req.Query("company");
  const std::string& type = c.req.Query("type");
  if (!type.empty()) {
    auto t = utils::config::ParseInt(type);
    if (!t) return WriteError(c, (*s.errors)(kInvalidParam).With("parsing type \"" + type + "\": invalid integer"));
    q.type = t;
  }
  auto page = ZoneRepo(s.rt->tarni_db).Find(&q);
  if (!page.ok()) return WriteError(c, (*s.errors)(kDatabase).With(page.error().message));
  std::string code;
  // Read once before the loop and used for every zone on the page.
  if (!ManagerCode(c, s, &code)) return;
  nlohmann::ordered_json zones = nlohmann::ordered_json::array();
  for (const auto& z : page->items) {
    // One call per zone, made one after another, so the time to answer grows with the page size.
    auto nodes = ZoneClient(s, z, code).GetNodes();
    std::optional<nlohmann::ordered_json> stat;
    if (nodes.ok()) {
      stat = ZoneStat(nodes.value);
    } else {
      // A zone that fails to answer costs only its own statistics: it stays in the list with a
      // null "stat" and the request still succeeds. Without an rpc error the failure must be set,
      // as it is dereferenced here.
      TLOGF_WARNING("[GetZones] get nodes error = %s",
                    (nodes.rpc ? nodes.rpc->Text() : nodes.failure->message).c_str());
    }
    zones.push_back(ZoneReply(z, stat, true));
  }
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"zones", zones}}).dump());
}

void CreateZoneView(http::Context& c, const ConsoleScope& s) {
  json::Value body;
  if (!ObjectBody(c, s, &body)) return;
  Zone z;
  const json::Value* v = nullptr;
  // Each pair ties a body key to the field of z it fills; a key that is absent or null leaves the
  // field empty.
  for (auto [key, dst] : {std::pair{"id", &z.id}, std::pair{"name", &z.name}, std::pair{"host", &z.host},
                          std::pair{"description", &z.description}, std::pair{"secret_key", &z.secret_key}}) {
    if (!Key(c, s, body, key, true, &v)) return;
    if (v) *dst = v->get<std::string>();
  }
  if (!Key(c, s, body, "type", false, &v)) return;
  if (v) z.type = v->get<int64_t>();
  // Catches absent keys and empty texts alike. The id, description and type may be left out.
  if (z.host.empty() || z.secret_key.empty() || z.name.empty())
    return WriteError(c, (*s.errors)(kInvalidParam).With("host or secretkey or name is empty"));
  if (AnswerCallFailure(c, s, s.rt->mng->CreateZone(nullptr, z))) return;
  WriteEmpty(c);
}

void GetZoneView(http::Context& c, const ConsoleScope& s) {
  bool with_stat = ParseFlag(c.req.Query("with_stat"));
  Zone z;
  if (!ReadZone(c, s, c.req.Param("id"), &z)) return;
  // Without the flag neither the manager code nor the zone is asked, yet the reply still has
  // "stat" as null.
  if (!with_stat) return c.Json(200, ZoneReply(z, std::nullopt, true).dump());
  std::string code;
  if (!ManagerCode(c, s, &code)) return;
  auto nodes = ZoneClient(s, z, code).GetNodes();
  // Unlike in the list, a zone that cannot be reached fails the whole request here.
  if (AnswerCallFailure(c, s, nodes)) return;
  c.Json(200, ZoneReply(z, ZoneStat(nodes.value), true).dump());
}

void EditZoneView(http::Context& c, const ConsoleScope& s) {
  json::Value body;
  if (!ObjectBody(c, s, &body)) return;
  Zone z;
  // Starting from the stored zone keeps what the body omits: {"name": "b"} sends the manager the
  // new name with the stored host, secret_key, description and type.
  if (!ReadZone(c, s, c.req.Param("id"), &z)) return;
  const json::Value* v = nullptr;
  // Every present key replaces the stored value, empty texts included.
  for (auto [key, dst] : {std::pair{"host", &z.host}, std::pair{"secret_key", &z.secret_key},
                          std::pair{"name", &z.name}, std::pair{"description", &z.description}}) {
    if (!Key(c, s, body, key, true, &v)) return;
    if (v) *dst = v->get<std::string>();
  }
  if (!Key(c, s, body, "type", false, &v)) return;
  if (v) z.type = v->get<int64_t>();
  // The id sent is the stored one; an "id" in the body is never read.
  if (AnswerCallFailure(c, s, s.rt->mng->EditZone(nullptr, z.id, z))) return;
  WriteEmpty(c);
}

void DeleteZoneView(http::Context& c, const ConsoleScope& s) {
  // The path id goes straight to the manager, with no read of the zone beforehand.
  if (AnswerCallFailure(c, s, s.rt->mng->DeleteZone(c.req.Param("id")))) return;
  WriteEmpty(c);
}

void GetNodeView(http::Context& c, const ConsoleScope& s) {
  Zone z;
  if (!ReadZone(c, s, c.req.Param("zone_id"), &z)) return;
  std::string code;
  if (!ManagerCode(c, s, &code)) return;
  auto node = ZoneClient(s, z, code).GetNode(c.req.Param("node_id"));
  if (AnswerCallFailure(c, s, node)) return;
  c.Json(200, json::Encode(node.value));
}

void EditNodeView(http::Context& c, const ConsoleScope& s) {
  const ErrorTable& E = *s.errors;
  json::Value body;
  if (!ObjectBody(c, s, &body)) return;
  const json::Value *addr = nullptr, *desc = nullptr, *rx = nullptr, *tx = nullptr;
  // All four types are checked before the zone is read, so a mistyped body costs no database
  // query.
  if (!Key(c, s, body, "public_address", true, &addr) || !Key(c, s, body, "description", true, &desc) ||
      !Key(c, s, body, "rx_bandwidth", false, &rx) || !Key(c, s, body, "tx_bandwidth", false, &tx))
    return;
  Zone z;
  if (!ReadZone(c, s, c.req.Param("zone_id"), &z)) return;
  std::string code;
  if (!ManagerCode(c, s, &code)) return;
  // Every key is sent, and one the request left out stays null, which keeps it distinct from an
  // empty text or a 0.
  json::Value out{{"public_address", nullptr}, {"description", nullptr}, {"rx_bandwidth", nullptr},
                  {"tx_bandwidth", nullptr}};
  if (addr) {
    std::string a = Trim(addr->get<std::string>());
    // Length is counted in bytes after trimming: 255 passes and 256 is refused.
    if (a.size() >= 256) return WriteError(c, E(kInvalidParam).With("public_address length exceeded limit."));
    out["public_address"] = a;
  }
  if (desc) {
    std::string d = Trim(desc->get<std::string>());
    // Here the limit itself is allowed: 100 bytes pass and 101 are refused, so a text with
    // multibyte characters reaches it sooner.
    if (d.size() > 100) return WriteError(c, E(kInvalidParam).With("description length exceeded limit."));
    out["description"] = d;
  }
  if (rx) {
    if (rx->get<int64_t>() < 0) return WriteError(c, E(kInvalidParam).With("rx_bandwidth must be greater than 0.."));
    out["rx_bandwidth"] = rx->get<int64_t>();
  }
  if (tx) {
    if (tx->get<int64_t>() < 0) return WriteError(c, E(kInvalidParam).With("tx_bandwidth must be greater than 0.."));
    out["tx_bandwidth"] = tx->get<int64_t>();
  }
  if (AnswerCallFailure(c, s, ZoneClient(s, z, code).EditNode(c.req.Param("node_id"), out))) return;
  WriteEmpty(c);
}

void GetCompanyZonesView(http::Context& c, const ConsoleScope& s) {
  ZoneQuery q;
  if (!ZoneListQuery(c, s, &q)) return;
  // The company comes from the scope, not from a query parameter as in GetZonesView, so the
  // request cannot choose another one.
  q.company_id = s.company_id;
  auto page = CompanyRepo(s.rt->tarni_db, s.rt->report_db).GetZones(&q);
  if (!page.ok()) return WriteError(c, (*s.errors)(kDatabase).With(page.error().message));
  nlohmann::ordered_json zones = nlohmann::ordered_json::array();
  // No statistics are wanted, so no zone is called and the "stat" key is left out altogether.
  for (const auto& z : page->items) zones.push_back(ZoneReply(z, std::nullopt, false));
  c.Json(200, nlohmann::ordered_json({{"total", page->total}, {"zones", zones}}).dump());
}

}  // namespace tarni::admin::console
