#include "transfer/service/log/oplog/oplog.h"

#include "wire/transfer/time_text.h"
#include "transfer/service/misc/project_cache.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::oplog {

namespace json = utils::json;

namespace {
constexpr size_t kQueueSize = 100;

std::string Rfc3339Local(const models::Time& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  std::time_t s = t->time_since_epoch().count();
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out = buf;
  if (off == 0) return out + "Z";
  char z[8];
  snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return out + z;
}
}  // namespace

std::string PackageSummary(const models::Package& p) {
  std::string out = "{\"create_at\":" + json::Encode(Rfc3339Local(p.create_at));
  out += ",\"id\":" + json::Encode(p.id);
  out += ",\"num_files\":" + std::to_string(p.num_files);
  out += ",\"num_files_file\":" + std::to_string(p.num_files_file);
  out += ",\"size\":" + std::to_string(p.size);
  out += ",\"title\":" + json::Encode(p.title) + "}";
  return out;
}

LogOperation::LogOperation(models::Store& store, std::shared_ptr<rpc::Manage> manage,
                           std::shared_ptr<utils::cache::RedisPool> redis, bool use_manage_rpc,
                           logwrite::RetryPolicy retry)
    : store_(store),
      manage_(std::move(manage)),
      redis_(std::move(redis)),
      use_manage_rpc_(use_manage_rpc),
      retry_(retry),
      writer_({"log_op", kQueueSize, utils::thread::WhenFull::kWait},
              [this](models::LogOperation& row) { return Log(row); }) {}

LogOperation::~LogOperation() = default;  // the writer stores what is queued, then ends

void LogOperation::Input(models::LogOperation row) {
  if (row.id.empty()) row.id = appkit::GetMongoObjectId();
  (void)writer_.Put(std::move(row));  // a refusal (closed) is logged by the writer
}

void LogOperation::OnPackageDelete(const models::Package* package, const std::string& deleted_by) {
  if (package == nullptr) {
    TLOG_ERROR << "OnPackageDeleteWithContext error. Package is nil";
    return;
  }
  models::LogOperation row;
  if (deleted_by == "expires") {
    row.action = kActionPackageExpires;
    row.details = "package expires";
  } else if (deleted_by == "expires_after_download") {
    row.action = kActionPackageExpiresAfterDownload;
    row.details = "package expires after download";
  } else {
    row.action = kActionDeletePackage;
    row.details = "delete package";
    row.operator_id = deleted_by;
  }
  row.id = appkit::GetMongoObjectId();
  row.project_id = package->project_id;
  row.operation_at = models::Now();
  row.data = PackageSummary(*package);
  Input(std::move(row));
}

uint64_t LogOperation::Stored() const { return writer_.GetCounts().written; }

uint64_t LogOperation::Failed() const { return writer_.GetCounts().failed; }

void LogOperation::Drain() { writer_.Drain(); }

utils::Status LogOperation::Log(models::LogOperation& row) {
  if (use_manage_rpc_ && manage_) {
    if (!row.operator_id.empty()) {
      msg::UserInfoEx u;
      bool found = false;
      if (auto st = manage_->GetUserInfo(row.operator_id, &u, &found); !st.ok()) {
        TLOG_ERROR << service::AnswerText(st.error());
      } else if (found) {
        row.operator_name = u.name;
        row.company_id = u.company_id;
        auto colon = row.operator_id.find(':');
        if (row.operator_id.find("company") != std::string::npos && colon != std::string::npos &&
            row.operator_id.find(':', colon + 1) == std::string::npos) {
          row.company_id = row.operator_id.substr(colon + 1);
          row.operator_id = "manager";
          row.operator_name.clear();
        }
      }
    }
    if (!row.to_user_id.empty()) {
      msg::UserInfoEx u;
      bool found = false;
      if (manage_->GetUserInfo(row.to_user_id, &u, &found).ok() && found) row.to_user_name = u.name;
    }
    msg::Project p;
    if (manage_->GetProject(row.project_id, &p).ok() && !p.name.empty()) {
      row.project_name = p.name;
    } else if (redis_) {
      auto cached = misc::GetProjectCache(*redis_, row.project_id, false);
      if (cached.ok()) row.project_name = cached->name;
    }
  }
  return logwrite::InsertWithRetry("log_op " + row.id + " (action " + std::to_string(row.action) + ")",
                                   [&] { return row.Insert(store_, store_.db()); }, retry_);
}

}  // namespace tarni::transfer::oplog
