#pragma once
// The server configuration, the zones and the companies (part of the manager's Store; see store.h).
#include "manager/models/store_base.h"

namespace tarni::manager {

class ConfigStore : public virtual StoreBase {
 public:
  // None when the table holds no row.
  Result<std::optional<ServerConfig>> GetServerConfig();
  // 1 fits, 113 below, 114 above the supported range; -1 no configuration.
  Result<int> ChkCompatibility(int64_t compatibility);
  Result<std::optional<ServerInfo>> GetServerInfo();
  Status UpdateServerConfig(const UpdateServerConfigReq& change);
  Result<std::optional<ZoneA>> GetZoneA(const std::string& zone_id);
  Result<GetZonesRsp> GetZones(const std::string& company_id);
  Result<ZoneA> SaveZonePrivate(const CreateZonePrivateReq& req);
  Status UpdateZonePrivate(const SetZonePrivateReq& change);
  Result<bool> ChkZoneIsExist(const ZoneA& zone);
  // True when a zone other than `zone_id` has this host or this secret key
  // (a shared key would let one zone sign as the other).
  Result<bool> ChkZoneTaken(const std::string& zone_id, const std::string& host, const std::string& secret_key);
  // Deletes the zone row and its cached record, unless a workspace lies in
  // the zone: false then, and nothing is changed (true also for a zone
  // without a row). The check and the deletion hold the zone row's lock,
  // which a workspace's creation holds too (SaveProject): no workspace is
  // created in a zone being deleted, none in flight is missed. An error
  // when the check could not run, and also when only the cached record
  // could not be dropped (it still names the zone).
  Result<bool> RemoveZone(const std::string& zone_id);
  // The ids of every company.
  Result<std::vector<std::string>> GetCompanyIds();
  Result<std::optional<Company>> GetCompanyById(const std::string& company_id);
  // Reads the company again into its cache entry (dropped when the company
  // is gone); an error when the row or the cache could not be reached.
  Status CompanyReload(const std::string& company_id);
  Result<int64_t> GetCompanyAllocatedStoage(const std::string& company_id);
  // kInvalidArgument for an empty list (it would sum every workspace).
  Result<int64_t> GetStorageFileSizeByWorkspaceIDs(const std::vector<std::string>& workspace_ids);
  Result<int64_t> GetCompanyUsedNearlineStorageSize(const std::string& company_id);

 protected:
  ConfigStore() = default;
  Result<std::optional<Company>> ReadCompany(const std::string& company_id);
};

}  // namespace tarni::manager
