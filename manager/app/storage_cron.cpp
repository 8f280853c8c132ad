/*
 * Runs the storage check on a schedule and mails administrators about companies at or above the
 * threshold. RunOnce takes the shared lock, keeps it alive from a second thread and hands each
 * company to CheckCompany, which works out the percentages and asks ZoneArchiveSize for the
 * figures held in zones. Notify sends the mails and uses a Redis mark to avoid repeating them. A
 * figure that could not be read stays unknown and raises no notice.
 */
#include "manager/app/storage_cron.h"

#include <map>
#include <thread>

#include "manager/app/notifier.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::manager::app {

namespace http = utils::http;
namespace json = utils::json;
namespace cache = appkit::cache;

namespace {

constexpr int kTypeAllocated = 5;
constexpr int kTypeNearFull = 6;
// The lock lives this long without a heart-beat; the heart renews it.
constexpr long long kLockSeconds = 3;
constexpr int kLockTries = 10;
constexpr double kLockMaxSeconds = 3600;

// used × 100 / quota, rounded down.
int64_t Percent(int64_t used, int64_t quota) {
  // Without a quota there is nothing to divide by, and 0 stays below a positive threshold.
  if (quota <= 0) return 0;
  // The product is formed in 128 bits because used × 100 would overflow 64 bits from about 92 PB
  // on. Rounding down means that 899 of 1000 gives 89 and does not reach a threshold of 90.
  return static_cast<int64_t>(static_cast<__int128>(used) * 100 / quota);
}

std::string BaseUrl(const std::string& host) {
  std::string url = host.find("://") == std::string::npos ? "http://" + host : host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string StorageNoticeKey(int type, const std::string& company_id) {
  return "tm_csn_" + std::to_string(type) + "_" + company_id;
}

utils::Status StorageCron::Start(const std::string& spec) {
  // The job keeps a pointer to this object, which is why the class cannot be copied and its
  // destructor stops the scheduler.
  if (auto st = sched_.AddFunc(spec, [this] { RunOnce(); }); !st.ok()) return st;
  return sched_.Start();
}

void StorageCron::Stop() { sched_.Stop(); }

void StorageCron::RunOnce() {
  // A run that gets no lock must leave here, before the heart-beat thread exists.
  auto lock = cache::LockStart(o_.lock_key, kLockSeconds, kLockTries);
  if (!lock.ok()) {
    APPLOG_INFO("storage check: not run, the lock is held elsewhere (" << lock.error().message << ")");
    return;
  }
  // A run can last longer than the 3 seconds of the lock, so this thread renews it, working on its
  // own copies of key and token. No return may be added between here and the join: destroying a
  // thread that is still joinable terminates the program.
  std::thread heart([key = o_.lock_key, tok = *lock] {
    auto st = cache::LockHeart(key, tok, kLockSeconds, kLockMaxSeconds);
    // Ended by LockEnd at the end of the run: the expected way out.
    if (!st.ok() && st.error().kind != utils::ErrorKind::kLockLost)
      APPLOG_ERROR("storage check: lock heart-beat: " << st.error().message);
  });
  // Both reads serve the whole run. If either fails no company is checked, but control still
  // reaches the unlock and the join below.
  auto config = o_.store->GetServerConfig();
  auto ids = o_.store->GetCompanyIds();
  if (!config.ok()) APPLOG_ERROR("storage check: server config: " << config.error().message);
  else if (!config->has_value()) APPLOG_ERROR("storage check: get server config error.");
  else if (!ids.ok()) APPLOG_ERROR("storage check: company list: " << ids.error().message);
  else
    for (const auto& id : *ids) CheckCompany(id, (*config)->tarni_manager_code);
  // The unlock has to come before the join, since losing the lock is what ends the heart-beat; the
  // other way round the join would wait for a thread that keeps renewing.
  if (auto st = cache::LockEnd(o_.lock_key, *lock); !st.ok())
    APPLOG_WARNING("storage check: lock end: " << st.error().message);
  heart.join();
}

void StorageCron::CheckCompany(const std::string& company_id, const std::string& issuer) {
  // The row itself: the quotas may have changed since the company was cached.
  if (auto st = o_.store->CompanyReload(company_id); !st.ok())
    APPLOG_ERROR("storage check: company " << company_id << ": " << st.error().message);
  auto read = o_.store->GetCompanyById(company_id);
  if (!read.ok() || !read->has_value()) {
    // A company that is gone by now is skipped without a log line; only a failed read is logged.
    if (!read.ok()) APPLOG_ERROR("storage check: company " << company_id << ": " << read.error().message);
    return;
  }
  const Company& company = **read;
  // No storage quota means no check at all, not even of the archive quota.
  if (company.storage_quota <= 0) return;
  const int64_t th = o_.threshold_percent;

  auto near = o_.store->GetCompanyUsedNearlineStorageSize(company_id);
  // An empty optional means "could not be read", which is kept apart from 0 percent.
  std::optional<int64_t> near_pct;
  if (near.ok()) near_pct = Percent(*near, company.storage_quota);
  else APPLOG_ERROR("storage check: near-line use of company " << company_id << ": " << near.error().message);

  std::optional<int64_t> archive_pct;
  if (company.archive_storage_quota > 0) {
    auto projects = o_.store->GetProjectsbyCompanyID(company_id);
    if (!projects.ok()) {
      APPLOG_ERROR("storage check: workspaces of company " << company_id << ": " << projects.error().message);
    } else {
      // Grouping by zone lets each zone be asked once for all its workspaces of this company.
      std::map<std::string, std::vector<std::string>> by_zone;
      for (const auto& p : *projects) by_zone[p.zone_id].push_back(p.id);
      int64_t sum = 0;
      bool known = true;
      for (const auto& [zone_id, ws] : by_zone) {
        auto size = ZoneArchiveSize(zone_id, ws, issuer);
        if (!size) {
          // One unknown zone spoils the sum, so the remaining zones are not asked.
          known = false;
          break;
        }
        sum += *size;
      }
      // A zone that could not be asked leaves the archive figure unknown
      // rather than too small.
      if (known) archive_pct = Percent(sum, company.archive_storage_quota);
    }
  }

  if ((near_pct && *near_pct >= th) || (archive_pct && *archive_pct >= th))
    Notify(kTypeNearFull, company,
           {near_pct ? std::to_string(*near_pct) : "", archive_pct ? std::to_string(*archive_pct) : ""});

  auto allocated = o_.store->GetCompanyAllocatedStoage(company_id);
  if (!allocated.ok()) {
    APPLOG_ERROR("storage check: allocated quota of company " << company_id << ": " << allocated.error().message);
    return;
  }
  // Quota handed out is measured against the same storage quota as near-line use: 950 allocated of
  // 1000 gives 95. This notice is independent of the one above, so one run can send both.
  if (const int64_t pct = Percent(*allocated, company.storage_quota); pct >= th)
    Notify(kTypeAllocated, company, {std::to_string(pct)});
}

std::optional<int64_t> StorageCron::ZoneArchiveSize(const std::string& zone_id,
                                                    const std::vector<std::string>& workspace_ids,
                                                    const std::string& issuer) {
  auto read = o_.store->GetZoneA(zone_id);
  if (!read.ok()) {
    APPLOG_ERROR("storage check: zone " << zone_id << ": " << read.error().message);
    return std::nullopt;
  }
  const auto& zone = *read;
  if (!zone || zone->host.empty()) {
    APPLOG_ERROR("storage check: zone " << zone_id << " is not known");
    return std::nullopt;
  }
  // The signing key is the salt followed by the zone's own secret, and the token names that zone
  // as its audience.
  const std::string salt = o_.zone_token_salt.empty() ? utils::jwt::kDefaultZoneTokenSalt : o_.zone_token_salt;
  auto token = utils::jwt::SignHS256({{"iss", issuer}, {"aud", nlohmann::json::array({zone_id})}},
                                     salt + zone->secret_key);
  if (!token.ok()) {
    APPLOG_ERROR("storage check: token of zone " << zone_id << ": " << token.error().message);
    return std::nullopt;
  }
  http::HeaderMap h;
  h["Authorization"] = {"Bearer " + *token};
  h["Content-Type"] = {"application/json"};
  const std::string body = json::Value{{"workspace_ids", workspace_ids}}.dump();
  auto rsp = http::CallAPI("GET", BaseUrl(zone->host) + "/zone/api/v1/get_archive_storage_size", body, &h,
                           o_.zone_timeout);
  if (!rsp.ok()) {
    APPLOG_ERROR("storage check: zone " << zone_id << ": " << rsp.error().message);
    return std::nullopt;
  }
  // Parsing without exceptions turns a malformed body into a value that fails the integer test
  // below. The body has to be a bare number such as 1048576.
  json::Value v = json::Value::parse(rsp->body, nullptr, false);
  if (rsp->status != 200 || !v.is_number_integer()) {
    APPLOG_ERROR("storage check: zone " << zone_id << " answered " << rsp->status << " without a size");
    return std::nullopt;
  }
  const int64_t size = v.get<int64_t>();
  if (size >= 0) return size;
  if (size != -1) {
    APPLOG_ERROR("storage check: zone " << zone_id << " answered the size " << size);
    return std::nullopt;
  }
  // No archive index in that zone: the platform's storage rows.
  auto own = o_.store->GetStorageFileSizeByWorkspaceIDs(workspace_ids);
  if (!own.ok()) {
    APPLOG_ERROR("storage check: stored files of zone " << zone_id << ": " << own.error().message);
    return std::nullopt;
  }
  return *own;
}

void StorageCron::Notify(int type, const Company& company, const std::vector<std::string>& figures) {
  const std::string key = StorageNoticeKey(type, company.id);
  // The mark is set before mailing, so of several callers only the one that creates it goes on.
  auto first = cache::DoSetNx(key, kStorageNoticeSeconds);
  if (!first.ok()) {
    // Without the mark the mail could repeat every run: none is sent.
    APPLOG_ERROR("storage check: notice mark of company " << company.id << ": " << first.error().message);
    return;
  }
  if (!*first) return;  // told today already
  bool sent = false;
  const Notifier notifier(o_.notification_url, o_.service_key, o_.notification_timeout);
  auto admins = o_.store->GetCompanyAdmin(company.id);
  if (!admins.ok()) APPLOG_ERROR("storage check: administrators of company " << company.id << ": " << admins.error().message);
  else if (!notifier.configured()) APPLOG_ERROR("storage check: [rpc] notification_url is empty, no mail sent");
  else
    for (const auto& u : *admins) {
      // If no administrator has an address, sent stays false and the mark is removed again.
      if (u.email.empty()) continue;
      // The order is administrator, company, then the figures: two for near-full use, one for
      // allocated quota.
      std::vector<std::string> para{u.name, company.name};
      para.insert(para.end(), figures.begin(), figures.end());
      // Language tags starting with "zh", such as "zh-TW", get the Chinese mail; others, and an
      // empty one, get English.
      const std::string language = u.language.rfind("zh", 0) == 0 ? "zh-cn" : "en";
      const std::string body = json::Encode(MailNotifyReq{type, u.email, std::move(para), language});
      auto rsp = notifier.Post(kNotifyMail, body);
      if (!rsp.ok()) APPLOG_ERROR("storage check: mail to an administrator of " << company.id << ": " << rsp.error().message);
      else if (rsp->status != 200)
        APPLOG_ERROR("storage check: mail to an administrator of " << company.id << ": answered " << rsp->status);
      else sent = true;
    }
  // Nothing went out: the next run tries again.
  if (!sent)
    if (auto st = cache::DoDel(key); !st.ok())
      APPLOG_ERROR("storage check: notice mark of company " << company.id << " not removed: " << st.error().message);
}

}  // namespace tarni::manager::app
