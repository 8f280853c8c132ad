#pragma once
// The archive storage a company uses: cached for 60 s under
// "company-archive-storage-<id>"; otherwise the company's workspaces are
// grouped by zone and each zone is asked (with the zone token) for the
// bytes archived for its group; a zone that keeps no archive index (-1)
// is replaced by the sum of the group's stored file sizes. Shared by the
// system console's company list and the company console's archive route.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin_common/console/errors.h"
#include "admin_common/domain/repos/repo_interfaces.h"

namespace tarni::admin::console {

std::string ArchiveStorageKey(const std::string& company_id);
inline constexpr long long kArchiveStorageSeconds = 60;

// The texts of the failures, which name the view that asked.
struct ArchiveSizeTexts {
  std::string zone_missing;      // "%v": the zone id
  std::string zone_failed;       // "%v": the failure
  std::string files_failed;      // "%v": the failure
};
ArchiveSizeTexts CompanyListArchiveTexts();
ArchiveSizeTexts CompanyArchiveTexts();

// The company's zones and the manager code, read only when the zones must be asked.
struct ZoneContext {
  std::vector<Zone> zones;
  std::string manager_code;
};
using ZoneContextSource = std::function<std::optional<ConsoleError>(ZoneContext*)>;

struct ArchiveSize {
  int64_t bytes = 0;
  std::optional<ConsoleError> error;
};

class ArchiveStorage {
 public:
  ArchiveStorage(ICompanyRepo& companies, IFileRepo& files, const ErrorTable& errors, std::string zone_token_salt)
      : companies_(companies), files_(files), errors_(errors), salt_(std::move(zone_token_salt)) {}
  ArchiveSize Size(const std::string& company_id, const ZoneContextSource& zones, const ArchiveSizeTexts& texts);

 private:
  ICompanyRepo& companies_;
  IFileRepo& files_;
  const ErrorTable& errors_;
  std::string salt_;
};

}  // namespace tarni::admin::console
