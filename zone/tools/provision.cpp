/*
 * Turns command-line arguments into a Provision and writes it to the zone's database. ParseArgs
 * checks the arguments and loads the key from its file without touching a database. Apply then
 * brings the tables up to date and writes the zone's identity, the transfer services and the
 * buckets in one transaction. It does not repeat the checks of ParseArgs, so a Provision filled in
 * by hand must already keep them.
 */
#include "zone/tools/provision.h"

#include <fstream>
#include <sstream>

#include "utils/utils/json/json.h"
#include "zone/models/models.h"

namespace tarni::zone::tools {

namespace db = utils::db;
using utils::Error;

namespace {

const db::Table& BucketTable() {
  static const db::Table t = db::Table("bucket")
                                 .Col("id", "VARCHAR(64)", db::kNotNull | db::kPrimaryKey)
                                 .Col("enable", "TINYINT(1)", db::kNone, db::Default(1))
                                 .Col("forbidden", "TINYINT(1)", db::kNone, db::Default(0));
  return t;
}

}  // namespace

utils::Result<Provision> ParseArgs(const std::vector<std::string>& args) {
  Provision p;
  std::string key_file;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option takes a value, so one at the end is refused here, before its name is looked at:
    // "--id" alone gives i + 1 = 1 = size.
    if (i + 1 >= args.size()) return Error::Invalid("missing value of " + a);
    const std::string& v = args[++i];
    if (a == "--id") {
      p.zone_id = v;
    } else if (a == "--key-file") {
      key_file = v;
    } else if (a == "--center") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        return Error::Invalid("--center wants CODENAME=URL, got '" + v + "'");
      p.centers.push_back({v.substr(0, eq), v.substr(eq + 1), ""});
    } else if (a == "--bucket") {
      p.buckets.push_back(v);
    } else {
      return Error::Invalid("unknown argument " + a);
    }
  }
  // Also catches a missing --id, which leaves zone_id empty.
  if (!models::IsObjectId(p.zone_id)) return Error::Invalid("--id must be 24 hexadecimal digits");
  if (key_file.empty()) return Error::Invalid("--key-file is required");
  std::ifstream in(key_file);
  if (!in) return Error::Make(utils::ErrorKind::kIo, "cannot read " + key_file);
  std::stringstream ss;
  ss << in.rdbuf();
  p.zone_key = ss.str();
  // Editors often end a file with a line break, which would otherwise become part of the key.
  // Leading and inner spaces stay.
  while (!p.zone_key.empty() && (p.zone_key.back() == '\n' || p.zone_key.back() == '\r' || p.zone_key.back() == ' '))
    p.zone_key.pop_back();
  if (p.zone_key.empty()) return Error::Invalid("the zone key in " + key_file + " is empty");
  return p;
}

utils::Status Apply(db::Database& d, const Provision& p) {
  // Tables are synced ahead of the transaction because MySQL commits an open transaction
  // implicitly when it runs a statement such as CREATE TABLE.
  if (auto st = models::SyncTables(d); !st.ok()) return st;
  if (auto r = d.SyncTable(BucketTable()); !r.ok()) return r.error();
  return d.InTransaction([&](db::Tx& tx) -> utils::Status {
    models::Zone z{p.zone_id, p.zone_key};
    if (auto st = models::PutConfig(tx, models::kZoneConfigName, utils::json::Encode(z)); !st.ok()) return st;
    for (const auto& c : p.centers) {
      auto have = models::GetManageCenter(tx, c.codename);
      // Not found means the row is to be inserted; any other error ends the run.
      if (!have.ok() && !models::IsNotExist(have.error())) return have.error();
      if (have.ok()) {
        // Changes the URL alone, so a stored description survives a second run.
        if (auto r = tx.Exec("UPDATE `manage_center` SET `url`=? WHERE `codename`=?", {c.url, c.codename}); !r.ok())
          return r.error();
      } else {
        models::ManageCenter m{0, c.codename, c.url, c.description};
        if (auto r = models::ManageCenter::Schema().Insert(tx, m); !r.ok()) return r.error();
      }
    }
    for (const auto& b : p.buckets) {
      auto n = tx.Query("SELECT `id` FROM `bucket` WHERE `id`=?", {b});
      if (!n.ok()) return n.error();
      // An existing bucket keeps its enable and forbidden flags, even if they were changed since
      // it was added.
      if (!n->empty()) continue;
      if (auto r = tx.Exec("INSERT INTO `bucket` (`id`,`enable`,`forbidden`) VALUES (?,1,0)", {b}); !r.ok())
        return r.error();
    }
    return {};
  });
}

}  // namespace tarni::zone::tools
