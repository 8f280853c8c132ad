/*
 * Maps the node, config and manage_center records to their tables and builds the zone's reads and
 * writes on those mappings. Single-table reads go through One or All, which append SQL to the
 * table's SELECT and decode the rows with the same column list, so a column is added or changed in
 * its Schema(). Node updates name the columns they write, so two writers with different columns
 * keep each other's values. The guarded updates put their condition into the UPDATE itself and
 * judge the outcome by the affected rows. SyncTables has to run before the rest, since they expect
 * the tables to exist.
 */
#include "zone/models/models.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

namespace tarni::zone::models {

utils::Error NotExist() { return utils::Error::NotFound("model not existed"); }
// Tests the kind and not the text. PutConfig depends on this to tell a missing row, which it
// inserts, from a read that failed.
bool IsNotExist(const utils::Error& e) { return e.kind == utils::ErrorKind::kNotFound; }

const db::Fields<Node>& Node::Schema() {
  // Built on the first call and kept until the process ends, so callers may hold references to it
  // and to its table().
  static const auto f = db::Fields<Node>("node")
                            .Col("id", "VARCHAR(24)", &Node::id, db::kNotNull | db::kPrimaryKey)
                            .Col("password", "VARCHAR(255)", &Node::password)
                            .Col("addr", "VARCHAR(255)", &Node::addr)
                            .Col("enable", "TINYINT(1)", &Node::enable)
                            .Col("forbidden", "TINYINT(1)", &Node::forbidden, db::kNone, db::Default(0))
                            .Col("public_ip", "VARCHAR(255)", &Node::public_ip)
                            .Col("priority", "INT", &Node::priority, db::kNone, db::Default(0))
                            .Col("rx_bandwidth", "INT", &Node::rx_bandwidth, db::kNone, db::Default(0))
                            .Col("tx_bandwidth", "INT", &Node::tx_bandwidth, db::kNone, db::Default(0))
                            .Col("description", "VARCHAR(100)", &Node::description)
                            .Col("interface_addr", "VARCHAR(100)", &Node::interface_addr)
                            .Col("last_login_at", "DATETIME", &Node::last_login_at)
                            .Col("last_update_at", "DATETIME", &Node::last_update_at)
                            .Col("create_at", "DATETIME", &Node::create_at, db::kInsertOnly)
                            .Col("update_at", "DATETIME", &Node::update_at)
                            .Col("type", "VARCHAR(16)", &Node::type)
                            .Col("registered_at", "DATETIME", &Node::registered_at);
  return f;
}

// The unique index on name is what lets a lookup by name expect at most one row, and it stops two
// concurrent inserts of the same name from both succeeding.
const db::Fields<Config>& Config::Schema() {
  static const auto f = db::Fields<Config>("config")
                            .Col("id", "INT", &Config::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
                            .Col("name", "VARCHAR(32)", &Config::name)
                            .Col("content", "TEXT", &Config::content)
                            .Col("create_at", "DATETIME", &Config::create_at, db::kInsertOnly)
                            .Col("update_at", "DATETIME", &Config::update_at)
                            .Unique("UQE_config_name", {"name"});
  return f;
}

const db::Fields<ManageCenter>& ManageCenter::Schema() {
  static const auto f =
      db::Fields<ManageCenter>("manage_center")
          .Col("id", "INT", &ManageCenter::id, db::kNotNull | db::kPrimaryKey | db::kAutoIncrement)
          .Col("codename", "VARCHAR(32)", &ManageCenter::codename)
          .Col("url", "VARCHAR(255)", &ManageCenter::url, db::kNotNull)
          .Col("description", "VARCHAR(255)", &ManageCenter::description)
          .Unique("UQE_manage_center_codename", {"codename"});
  return f;
}

namespace {

// Cut to whole seconds because the DATETIME columns are declared without fraction digits:
// 12:00:00.9 becomes 12:00:00, so the record in memory keeps no fraction that such a column would
// drop.
db::TimePoint Now() { return std::chrono::time_point_cast<std::chrono::seconds>(db::Clock::now()); }

// The text in `where` goes into the SQL as it stands, so it needs its leading space and a `?` for
// each value in `args`. An empty result becomes NotExist(), and of several rows the first is
// taken.
template <class R>
Result<R> One(db::Executor& ex, const db::Fields<R>& f, const std::string& where, const db::Args& args) {
  auto rows = ex.Query(f.table().SelectSql() + where, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return NotExist();
  return f.FromRow(rows->front());
}

// Unlike One, an empty table is a success here and gives an empty vector. Without an ORDER BY in
// `order` the sequence of the rows is up to the database.
template <class R>
Result<std::vector<R>> All(db::Executor& ex, const db::Fields<R>& f, const std::string& order) {
  auto rows = ex.Query(f.table().SelectSql() + order);
  if (!rows.ok()) return rows.error();
  return f.FromRows(*rows);
}

}  // namespace

Status SyncTables(db::Database& d) {
  auto r = d.SyncTables({&Node::Schema().table(), &Config::Schema().table(), &ManageCenter::Schema().table()});
  return r.status();
}

Result<Node> GetNode(db::Executor& ex, const std::string& id) {
  return One(ex, Node::Schema(), " WHERE `id`=?", {id});
}

Result<std::vector<Node>> GetNodes(db::Executor& ex) { return All(ex, Node::Schema(), ""); }

Status InsertNode(db::Executor& ex, Node& n) {
  // One call to Now() serves both fields, so they are equal on a new row. The caller's record
  // keeps these times even when the insert fails.
  n.create_at = n.update_at = Now();
  return Node::Schema().Insert(ex, n).status();
}

Status UpdateNode(db::Executor& ex, Node& n, std::vector<std::string> columns) {
  n.update_at = Now();
  // A column may be assigned once in the SET list, so update_at is added only when the caller has
  // not named it already.
  if (std::find(columns.begin(), columns.end(), "update_at") == columns.end()) columns.push_back("update_at");
  return Node::Schema().Update(ex, n, columns).status();
}

namespace {
// UPDATE of the named columns (and update_at) of the row with the record's
// id and the extra condition `where` (with its `args`).
Result<db::ExecResult> UpdateNodeWhere(db::Executor& ex, Node& n, std::vector<std::string> columns,
                                       const std::string& where, const db::Args& args) {
  n.update_at = Now();
  if (std::find(columns.begin(), columns.end(), "update_at") == columns.end()) columns.push_back("update_at");
  std::string sql = "UPDATE `node` SET ";
  // For the columns password and update_at this gives `password`=?,`update_at`=?. The names become
  // part of the SQL text and are not bound, so they must be fixed column names and never outside
  // input.
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ",`" : "`") + columns[i] + "`=?";
  // AND binds tighter than OR, so a `where` with alternatives must bracket them. Otherwise the
  // second alternative would apply without the id and reach other nodes' rows.
  sql += " WHERE `id`=? AND " + where;
  // The values must follow the order of the placeholders: the SET columns, then the id, then
  // `args`. For UpdateNodeOfType with the column password that is password, update_at, id, type.
  auto values = Node::Schema().Values(n, columns);
  if (!values.ok()) return values.error();
  values->push_back(n.id);
  values->insert(values->end(), args.begin(), args.end());
  return ex.Exec(sql, *values);
}
}  // namespace

Status UpdateNodeOfType(db::Executor& ex, Node& n, std::vector<std::string> columns, const std::string& type) {
  auto r = UpdateNodeWhere(ex, n, std::move(columns), "`type`=?", {type});
  if (!r.ok()) return r.error();
  // Zero is not yet a failure. Writing the same password twice within one second leaves update_at
  // equal too, so the second UPDATE may report 0 rows although the row exists; the SELECT below
  // settles it.
  if (r->affected_rows > 0) return {};
  // MySQL counts changed rows only: a matched row whose values were already
  // those given still counts as written.
  auto n_rows = ex.Query("SELECT `id` FROM `node` WHERE `id`=? AND `type`=?", {n.id, type});
  if (!n_rows.ok()) return n_rows.error();
  return n_rows->empty() ? Status(NotExist()) : Status();
}

Status ReRegisterCloudNode(db::Executor& ex, Node& n, std::vector<std::string> columns, db::TimePoint pending_cutoff) {
  // A time set by the caller is kept. Otherwise the record receives the one written, so the caller
  // can read it there afterwards.
  if (!n.registered_at) n.registered_at = Now();
  if (std::find(columns.begin(), columns.end(), "registered_at") == columns.end()) columns.push_back("registered_at");
  // With a cutoff of 12:00 and enable 0, a row registered at 11:50 is overwritten, while one
  // registered at 12:00 or 12:05 is not. With enable 1 the time does not matter. NULL needs its
  // own test because a comparison with NULL is not true in SQL.
  auto r = UpdateNodeWhere(ex, n, std::move(columns),
                           "`type`=? AND (`registered_at` IS NULL OR `registered_at`<? OR `enable`=1)",
                           {std::string(kNodeAws), pending_cutoff});
  if (!r.ok()) return r.error();
  // The password is new on every registration: a matched row always changes.
  return r->affected_rows > 0 ? Status() : Status(NotExist());
}

Result<Zone> GetZone(db::Executor& ex) {
  auto row = One(ex, Config::Schema(), " WHERE `name`=?", {std::string(kZoneConfigName)});
  if (!row.ok()) return row.error();
  Zone z;
  // The decoder's error is wrapped as Invalid so that damaged content cannot pass for a missing
  // row when a caller asks IsNotExist.
  if (auto e = utils::json::Decode(row->content, z); !e.ok()) return utils::Error::Invalid(e.error().message);
  return z;
}

Status PutConfig(db::Executor& ex, const std::string& name, const std::string& content) {
  auto row = One(ex, Config::Schema(), " WHERE `name`=?", {name});
  // Only a missing row leads on to the insert. After any other error it is unknown whether the row
  // exists, so nothing is written.
  if (!row.ok() && !IsNotExist(row.error())) return row.error();
  if (row.ok()) {
    row->content = content;
    row->update_at = Now();
    // The row read above supplies the id for the update; its name and create_at are not among the
    // columns written.
    return Config::Schema().Update(ex, *row, {"content", "update_at"}).status();
  }
  Config c;
  c.name = name;
  c.content = content;
  c.create_at = c.update_at = Now();
  return Config::Schema().Insert(ex, c).status();
}

Result<ManageCenter> GetManageCenter(db::Executor& ex, const std::string& codename) {
  return One(ex, ManageCenter::Schema(), " WHERE `codename`=?", {codename});
}

Result<std::vector<ManageCenter>> GetManageCenters(db::Executor& ex) {
  return All(ex, ManageCenter::Schema(), " ORDER BY `id`");
}

// The join on 1=1 pairs the node with each center, so two centers give two rows that both repeat
// the node's columns. An inner join would lose the node when there are no centers.
Result<NodeAndCenters> GetNodeAndManageCenters(db::Executor& ex, const std::string& id) {
  const db::Table& n = Node::Schema().table();
  const db::Table& m = ManageCenter::Schema().table();
  // The node's columns, then the centers' (NULL in the one row of a node
  // when the table has none).
  static const std::string sql = "SELECT " + n.ColumnList("n") + "," + m.ColumnList("m") + " FROM `" + n.name() +
                                 "` n LEFT JOIN `" + m.name() + "` m ON 1=1 WHERE n.`id`=? ORDER BY m.`id`";
  auto rows = ex.Query(sql, {id});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return NotExist();
  NodeAndCenters out;
  // The node has 17 columns, so cell 17 is the center's id. That column is NOT NULL in its table,
  // which makes a NULL there a sure sign that no center was joined.
  const size_t first = n.columns().size();
  auto node = Node::Schema().FromCells(rows->front(), 0);
  if (!node.ok()) return node.error();
  out.node = std::move(*node);
  out.centers.reserve(rows->size());
  for (const db::Row& row : *rows) {
    if (row.IsNull(first)) continue;  // no center: the node's row alone
    auto mc = ManageCenter::Schema().FromCells(row, first);
    if (!mc.ok()) return mc.error();
    out.centers.push_back(std::move(*mc));
  }
  return out;
}

namespace {
const std::map<std::string, uint64_t>& RxTable() {
  static const std::map<std::string, uint64_t> t = {{"m4.large", 450}};
  return t;
}
const std::map<std::string, uint64_t>& TxTable() {
  static const std::map<std::string, uint64_t> t = {{"m4.large", 450}};
  return t;
}
// The match is exact, including case: "m4.large" gives 450, but "M4.large" falls back to 100.
uint64_t Lookup(const std::map<std::string, uint64_t>& t, const std::string& k) {
  auto it = t.find(k);
  return it == t.end() ? 100 : it->second;
}
}  // namespace

uint64_t InstanceTypeRxBandwidth(const std::string& t) { return Lookup(RxTable(), t); }
uint64_t InstanceTypeTxBandwidth(const std::string& t) { return Lookup(TxTable(), t); }

bool IsIpAddress(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results. The parsed bytes are
  // dropped, since only the success of the parse counts.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsInstanceId(const std::string& s) {
  // The minimum of 3 demands a digit after "i-", and the maximum of 24 is the width of the node
  // table's id column.
  if (s.size() < 3 || s.size() > 24 || s.compare(0, 2, "i-") != 0) return false;
  // The parameter is unsigned char because isxdigit is undefined for negative values, which a
  // plain char above 127 can have.
  return std::all_of(s.begin() + 2, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace tarni::zone::models
