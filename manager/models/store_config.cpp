// Server configuration, zones, companies and the storage sums of companies.
#include "manager/models/internal.h"
#include "manager/models/store_config.h"
#include "manager/models/tables.h"

namespace tarni::manager {

using namespace internal;

// Maps rows of the configuration, zone and company tables to typed records by column position, and
// sums storage figures for companies. The server configuration is read from its table on every
// call, so ChkCompatibility judges by the current limits. Single zones and companies come through
// a cache: a hit is returned at once, while a miss reads the table and stores what it finds, but
// not an absence. RemoveZone drops the cached zone after its transaction, and CompanyReload brings
// the cached company up to date from the table.
Result<std::optional<ServerConfig>> ConfigStore::GetServerConfig() {
  auto rows = adb::DoQuery(db_,
                           "select version,compatibility_s,compatibility_e,max_available_traffic,tarni_manager_code,"
                           "max_upload_bps,max_download_bps,project_max_segs_num,project_min_seg_size,"
                           "project_max_seg_size,calcu_traffic_interval,package_delete_expire,system_start_dt,"
                           "overdraw_n,size_n,package_expire,security_group,server_name,server_type,hostname from "
                           "server_config");
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<ServerConfig>{};
  // The indexes follow the select list, 0 for version up to 19 for hostname. A column added in the
  // middle shifts all those after it, so the list and the assignments must change together.
  const auto& r = rows->front();
  ServerConfig c;
  c.version = r[0];
  c.compatibility_s = appkit::Atoi(r[1]);
  c.compatibility_e = appkit::Atoi(r[2]);
  c.max_available_traffic = appkit::Atoi64(r[3]);
  c.tarni_manager_code = r[4];
  c.max_upload_bps = appkit::Atoi64(r[5]);
  c.max_download_bps = appkit::Atoi64(r[6]);
  c.project_max_segs_num = appkit::Atoi(r[7]);
  c.project_min_seg_size = appkit::Atoi64(r[8]);
  c.project_max_seg_size = appkit::Atoi64(r[9]);
  c.calcu_traffic_interval = appkit::Atoi(r[10]);
  c.package_delete_expire = appkit::Atoi64(r[11]);
  c.system_start_dt = r[12];
  c.over_draw_n = appkit::Atof64(r[13]);
  c.size_n = appkit::Atof64(r[14]);
  c.package_expire = appkit::Atoi64(r[15]);
  c.security_group = appkit::Atoi(r[16]);
  c.server_name = r[17];
  c.server_type = r[18];
  c.host_name = r[19];
  return std::optional<ServerConfig>(std::move(c));
}

// Both limits are inclusive. With a range of 3 to 7, the values 3 and 7 give 1, 8 gives 114 and 2
// gives 113. A missing configuration row gives -1 as a regular answer, while a failed query is an
// error.
Result<int> ConfigStore::ChkCompatibility(int64_t compatibility) {
  auto c = GetServerConfig();
  if (!c.ok()) return c.error();
  if (!c->has_value()) return -1;
  if (compatibility > (*c)->compatibility_e) return 114;
  if (compatibility < (*c)->compatibility_s) return 113;
  return 1;
}

Result<std::optional<ServerInfo>> ConfigStore::GetServerInfo() {
  auto rows = adb::DoQuery(db_, "select version,server_name from server_config");
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<ServerInfo>{};
  return std::optional<ServerInfo>(ServerInfo{rows->front()[0], rows->front()[1]});
}

// server_type is read by GetServerConfig but is not among the fields that can be changed here.
Status ConfigStore::UpdateServerConfig(const UpdateServerConfigReq& c) {
  PartialUpdate u("server_config");
  u.Set("version", c.version);
  u.Set("compatibility_s", c.compatibility_s);
  u.Set("compatibility_e", c.compatibility_e);
  u.Set("max_available_traffic", c.max_available_traffic);
  u.Set("tarni_manager_code", c.tarni_manager_code);
  u.Set("max_upload_bps", c.max_upload_bps);
  u.Set("max_download_bps", c.max_download_bps);
  u.Set("project_max_segs_num", c.project_max_segs_num);
  u.Set("project_min_seg_size", c.project_min_seg_size);
  u.Set("project_max_seg_size", c.project_max_seg_size);
  u.Set("calcu_traffic_interval", c.calcu_traffic_interval);
  u.Set("package_expire", c.package_expire);
  u.Set("package_delete_expire", c.package_delete_expire);
  u.Set("system_start_dt", c.system_start_dt);
  u.Set("overdraw_n", c.overdraw_n);
  u.Set("size_n", c.size_n);
  u.Set("security_group", c.security_group);
  u.Set("server_name", c.server_name);
  u.Set("hostname", c.host_name);
  // No condition is passed, so the update applies to the whole table. This fits the readers, which
  // take the first row without a filter: the table is meant to hold one row.
  u.Finish();
  return adb::DoExec(db_, u.sql(), u.args());
}

// The record includes the zone's secret key, and so does its cached copy, unlike the Zone entries
// that GetZones returns.
Result<std::optional<ZoneA>> ConfigStore::GetZoneA(const std::string& zone_id) {
  const std::string key = keys::ZoneA(zone_id);
  // Only zones that were found are ever stored, so an unknown id goes to the table each time and a
  // zone created later is seen at once.
  if (auto hit = CacheGet<ZoneA>(key)) return hit;
  auto rows = adb::DoQuery(db_, "select id,name,host,description,secret_key,type from zone where id = ?", zone_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<ZoneA>{};
  ZoneA z;
  for (const auto& r : *rows) z = ZoneA{r[0], r[1], r[2], r[3], r[4], appkit::Atoi(r[5])};
  // A copy may answer for up to 7200 seconds, two hours, unless it is dropped earlier as
  // RemoveZone does.
  CacheSet(key, z, kZoneSeconds);
  return std::optional<ZoneA>(std::move(z));
}

// With a company id only the zones linked to it are asked for; an empty id asks for all zones. If
// that finds none, the zones of type 0 are the answer, and only when there are none of those
// either is the result NotFound.
Result<GetZonesRsp> ConfigStore::GetZones(const std::string& company_id) {
  static const std::string kSelect = "select id,name,host,description,secret_key,type from zone";
  auto rows = company_id.empty()
                  ? adb::DoQuery(db_, kSelect)
                  : adb::DoQuery(db_, kSelect + " where id in (select zone_id from company_zone where company_id=?)",
                                 company_id);
  // The kind of the error is kept for the caller, while the database's own text is replaced by a
  // neutral one.
  if (!rows.ok()) return Error::Make(rows.error().kind, "db error!");
  // A company without links of its own falls back to the zones of type 0. A failed first query has
  // already returned above, so it is never mistaken for "no links".
  if (rows->empty()) {
    rows = adb::DoQuery(db_, kSelect + " where type = 0");
    if (!rows.ok()) return Error::Make(rows.error().kind, "db error!");
  }
  if (rows->empty()) return Error::NotFound("zone not exist");
  GetZonesRsp out;
  // Index 4, the secret key, is selected but skipped on purpose of the type: Zone has no place for
  // it, so type comes from index 5.
  for (const auto& r : *rows) out.zone_list.push_back(Zone{r[0], r[1], r[2], r[3], appkit::Atoi(r[5])});
  return out;
}

// The id is generated here and returned with the whole record, secret key included. The cache is
// not filled; the first GetZoneA does that.
Result<ZoneA> ConfigStore::SaveZonePrivate(const CreateZonePrivateReq& req) {
  ZoneA z{appkit::GetMongoObjectId(), req.name, req.host, req.description, req.secret_key, req.zone_type};
  auto r = tables::Zone::Schema().Insert(*db_, tables::Zone{z.id, z.name, z.host, z.description, z.secret_key, z.type});
  if (!r.ok()) {
    APPLOG_ERROR("SaveZonePrivate: " << r.error().message);
    return r.error();
  }
  return z;
}

Status ConfigStore::UpdateZonePrivate(const SetZonePrivateReq& c) {
  PartialUpdate u("zone");
  u.Set("name", c.name);
  u.Set("description", c.description);
  u.Set("host", c.host);
  u.Set("secret_key", c.secret_key);
  u.Set("type", c.zone_type);
  // The zone id is bound after the changed values. Without this condition the same name, host and
  // key would be written to every zone.
  u.Finish("where id = ?", {c.zone_id});
  return adb::DoExec(db_, u.sql(), u.args());
}

// The zone's own id is excluded, so a zone that keeps its host does not clash with itself.
Result<bool> ConfigStore::ChkZoneIsExist(const ZoneA& zone) {
  auto rows = adb::DoQuery(db_, "select id from zone where  host = ? and id <> ?", zone.host, zone.id);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

Result<bool> ConfigStore::ChkZoneTaken(const std::string& zone_id, const std::string& host, const std::string& secret_key) {
  // The parentheses are needed because "and" binds tighter than "or": without them a host match
  // would ignore the id condition and a zone would collide with its own row. One row is enough to
  // answer, hence the limit.
  auto rows = adb::DoQuery(db_, "select id from zone where (host = ? or secret_key = ?) and id <> ? limit 1", host,
                           secret_key, zone_id);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

// True means the zone is gone, false that a workspace still uses it, and an error that the
// database or the cache failed. An id with no zone row and no workspace also gives true, since the
// deletion then simply finds nothing.
Result<bool> ConfigStore::RemoveZone(const std::string& zone_id) {
  bool removed = false;
  Status st = InTx(db_, [&](adb::udb::Tx& tx) -> Status {
    // Reset inside the body, so that a repeated run of it could not keep the true of an earlier
    // run that was rolled back.
    removed = false;
    // The zone row's lock comes first: a workspace's creation holds it
    // (shared) until its row is committed, so the check below sees every
    // workspace whose creation found the zone, and a creation that comes
    // after the deletion finds no zone. The check is a locking read: it
    // reads the latest committed rows, not the transaction's snapshot.
    auto zone = TxQuery(tx, "select id from zone where id = ? for update", {zone_id});
    if (!zone.ok()) return zone.error();
    auto used = TxQuery(tx, "select id from project where zone_id = ? limit 1 lock in share mode", {zone_id});
    if (!used.ok()) return used.error();
    // A zone in use is not a failure: the transaction ends normally without a deletion, and
    // `removed` staying false carries the answer.
    if (!used->empty()) return Status{};
    if (auto s = TxExec(tx, "delete from zone where id = ?", {zone_id}); !s.ok()) return s;
    removed = true;
    return Status{};
  });
  if (!st.ok()) {
    APPLOG_ERROR("RemoveZone " << zone_id << ": " << st.error().message);
    return st.error();
  }
  if (!removed) return false;
  // The cached record (with the zone's key) would let the zone sign on.
  if (auto dropped = CacheDel(keys::ZoneA(zone_id)); !dropped.ok()) return dropped.error();
  return true;
}

Result<std::vector<std::string>> ConfigStore::GetCompanyIds() {
  auto rows = adb::DoQuery(db_, "select id from company order by id");
  if (!rows.ok()) return rows.error();
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r[0]);
  return ids;
}

// Goes straight to the table and leaves the cache alone, so that GetCompanyById and CompanyReload
// can each decide how to store the result.
Result<std::optional<Company>> ConfigStore::ReadCompany(const std::string& company_id) {
  auto rows = adb::DoQuery(db_,
                           "select id,name,pic_url,description,account_quota,create_at,update_at,storage_quota,"
                           "expired_at,token_api,archive_storage_quota from company where id = ?",
                           company_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<Company>{};
  const auto& r = rows->front();
  Company c;
  c.id = r[0];
  c.name = r[1];
  c.pic_url = r[2];
  c.description = r[3];
  c.account_quota = appkit::Atoi64(r[4]);
  c.create_at = r[5];
  c.update_at = r[6];
  c.storage_quota = appkit::Atoi64(r[7]);
  c.expire_at = StampOf(r[8]);
  c.token_api = r[9];
  c.archive_storage_quota = appkit::Atoi64(r[10]);
  return std::optional<Company>(std::move(c));
}

// The answer may be up to 600 seconds old, ten minutes, unless CompanyReload has refreshed it.
Result<std::optional<Company>> ConfigStore::GetCompanyById(const std::string& company_id) {
  const std::string key = keys::Company(company_id);
  if (auto hit = CacheGet<Company>(key)) return std::optional<Company>(std::move(*hit));
  auto c = ReadCompany(company_id);
  // Neither a failure nor an absence is cached, and the result is returned as read whether or not
  // the write succeeds.
  if (c.ok() && c->has_value()) CacheSet(key, **c, kCompanySeconds);
  return c;
}

// If the table cannot be read, the cached copy stays untouched and the error is returned.
Status ConfigStore::CompanyReload(const std::string& company_id) {
  auto c = ReadCompany(company_id);
  if (!c.ok()) return c.error();
  // A company that is gone loses its cached copy too.
  if (!c->has_value()) return CacheDel(keys::Company(company_id));
  // Unlike GetCompanyById, this returns the status of the cache write, because refreshing the copy
  // is the whole purpose of the call.
  return CacheStore(keys::Company(company_id), **c, kCompanySeconds);
}

Result<int64_t> ConfigStore::GetCompanyAllocatedStoage(const std::string& company_id) {
  // A sum over no rows is still one row, holding NULL, so a company without projects reaches the
  // conversion below and not the empty branch.
  auto rows = adb::DoQuery(db_, "select sum(storage_quota) from project where company_id = ?", company_id);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return int64_t{0};
  return appkit::Atoi64(rows->front()[0]);
}

Result<int64_t> ConfigStore::GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& ids) {
  // An empty list would sum the archived files of every workspace of every
  // company: the callers always mean some workspaces.
  if (ids.empty()) return Error::Invalid("GetStorageFileSizeByWorkspaceIDs() received no workspace id");
  // Each id is bound as its own argument, and the number of placeholders comes from the same list:
  // three ids need three marks.
  adb::udb::Args args(ids.begin(), ids.end());
  auto rows = adb::DoQuery(db_,
                           "select IFNULL(SUM(storage_file.size),0) from storage_file INNER JOIN file on file.id = "
                           "storage_file.file_id where file.project_id in (" +
                               adb::udb::Placeholders(static_cast<int>(ids.size())) + ")",
                           args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return int64_t{0};
  return appkit::Atoi64(rows->front()[0]);
}

Result<int64_t> ConfigStore::GetCompanyUsedNearlineStorageSize(const std::string& company_id) {
  // Refused before the query, so that a missing id is reported as an error and not as a company
  // that uses nothing.
  if (company_id.empty()) return Error::Invalid("GetCompanyUsedNearlineStorageSize() received empty companyID");
  // The conditions on package and project in the where clause discard jobs whose package is
  // missing, despite the left join. IFNULL turns the sum over no matching jobs into 0.
  auto rows = adb::DoQuery(db_,
                           "select IFNULL(sum(package.size),0) from package_job left JOIN package on "
                           "package.id=package_job.package_id JOIN project on package.project_id=project.id where "
                           "project.company_id=? and operation = 1 AND package_job.is_deleted != 1 AND "
                           "package.is_deleted != 1",
                           company_id);
  if (!rows.ok()) {
    APPLOG_ERROR("GetCompanyUsedNearlineStorageSize: " << rows.error().message);
    return rows.error();
  }
  if (rows->empty()) return int64_t{0};
  return appkit::Atoi64(rows->front()[0]);
}

}  // namespace tarni::manager
