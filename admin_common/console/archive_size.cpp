/*
 * Computes how many bytes of archives a company stores and caches the result for a limited time.
 * On a cache miss the company's workspaces are grouped by zone, each zone is asked for its group's
 * size, and the answers are summed. The first failure ends the work with an error and caches
 * nothing. The caller supplies the source of zones, called only when there are groups to ask
 * about, and the wording of the failure texts.
 */
#include "admin_common/console/archive_size.h"

#include <map>

#include "admin_common/infras/rpc/rpc.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/log/log.h"

namespace tarni::admin::console {

namespace {
std::string Fill(const std::string& pattern, const std::string& value) {
  std::string out = pattern;
  if (auto p = out.find("%v"); p != std::string::npos) out.replace(p, 2, value);
  return out;
}
// A failed cache write is only logged: the size is still valid, and a later call can compute it
// again.
void Store(const std::string& key, int64_t bytes) {
  if (auto st = appkit::cache::DoSetJson(key, bytes, kArchiveStorageSeconds); !st.ok())
    TLOG_ERROR << "archive storage size " << key << " not cached: " << st.error().message;
}
}  // namespace

std::string ArchiveStorageKey(const std::string& company_id) { return "company-archive-storage-" + company_id; }

ArchiveSizeTexts CompanyListArchiveTexts() {
  return {"tarni_admin GetCompanies failed to get zone with id %v",
          "tarni_admin GetCompanies failed fetch size from zone with error: %v",
          "tarni_admin GetCompanies failed fetch archive size from mysql with error: %v"};
}
ArchiveSizeTexts CompanyArchiveTexts() {
  return {"GetCompanyArchiveStorageSize failed to get zone with id %v",
          "GetCompanyArchiveStorageSize failed fetch size from zone with error: %v",
          "GetCompanyArchiveStorageSize failed fetch size from mysql with error: %v"};
}

ArchiveSize ArchiveStorage::Size(const std::string& company_id, const ZoneContextSource& source,
                                 const ArchiveSizeTexts& texts) {
  const std::string key = ArchiveStorageKey(company_id);
  // A cached 0 is a hit; an entry that is not a whole number counts as a miss.
  if (auto cached = appkit::cache::DoGetJson(key); cached.ok() && cached->is_number_integer())
    return {cached->get<int64_t>()};
  auto ws = companies_.GetWorkspaces(company_id);
  if (!ws.ok()) {
    // Not found is treated as an empty company, so 0 is a result and is cached; other errors are
    // returned uncached.
    if (IsNotFound(ws.error())) {
      Store(key, 0);
      return {0};
    }
    return {0, errors_(kInternal).With(ws.error().message)};
  }
  std::map<std::string, std::vector<std::string>> groups;  // zone id -> workspace ids
  for (const auto& w : *ws) groups[w.zone_id].push_back(w.id);
  int64_t sum = 0;
  if (!groups.empty()) {
    ZoneContext ctx;
    if (auto e = source(&ctx)) return {0, *e};
    for (const auto& [zone_id, ids] : groups) {
      const Zone* zone = nullptr;
      for (const auto& z : ctx.zones)
        if (z.id == zone_id) zone = &z;
      if (zone == nullptr) {
        std::string text = Fill(texts.zone_missing, zone_id);
        TLOG_ERROR << text;
        return {0, errors_(kDatabase).With(text)};
      }
      rpc::ZoneRPC client(*zone, ctx.manager_code, salt_, std::chrono::seconds(5));
      auto size = client.GetArchiveStorageSize(json::Value{{"workspace_ids", ids}});
      if (!size.ok()) {
        TLOG_ERROR << Fill(texts.zone_failed, size.rpc ? size.rpc->Text() : size.failure->message);
        // An error answered by the zone keeps its own status, code and reason; a failure without
        // one becomes kInternal.
        if (size.rpc) return {0, ConsoleError{size.rpc->http_code, size.rpc->code, size.rpc->reason}};
        return {0, errors_(kInternal).With(size.failure->message)};
      }
      int64_t bytes = size.value;
      // -1 is a marker and must not enter the sum: if two zones give 100 and -1, and 40 bytes are
      // stored for the second group, the total is 140.
      if (bytes == -1) {
        // The zone keeps no archive index: what is stored for the group counts.
        auto stored = files_.GetStorageFileSizeByWorkspaceIDs(ids);
        if (!stored.ok()) {
          TLOG_ERROR << Fill(texts.files_failed, stored.error().message);
          return {0, errors_(kInternal).With(stored.error().message)};
        }
        bytes = *stored;
      }
      sum += bytes;
    }
  }
  // Reached only when each group gave a size, so a partial sum is never cached.
  Store(key, sum);
  return {sum};
}

}  // namespace tarni::admin::console
