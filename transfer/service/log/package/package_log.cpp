#include "transfer/service/log/package/package_log.h"

#include <utility>

#include "transfer/service/misc/project_cache.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace {

// The user's name from the manager; empty when the lookup fails.
std::string UserName(ManagerClient* m, const std::string& user_id) {
  if (!m || user_id.empty()) return {};
  msg::UserInfoEx info;
  bool found = false;
  if (Status st = m->GetUserInfo(user_id, &info, &found); !st.ok()) {
    TLOGF_WARNING("log row: user %s not looked up: %s", user_id.c_str(), service::AnswerText(st.error()).c_str());
    return {};
  }
  return found ? info.name : std::string();
}

bool Project(ManagerClient* m, const std::string& id, msg::Project* out) {
  if (!m || id.empty()) return false;
  if (Status st = m->GetProject(id, out); !st.ok()) {
    TLOGF_WARNING("log row: workspace %s not looked up: %s", id.c_str(), service::AnswerText(st.error()).c_str());
    return false;
  }
  return !out->id.empty() || !out->name.empty();
}

}  // namespace

// ------------------------------------------------------------ log_package

LogPackage::LogPackage(CoreEnv env, LogOptions opts) : env_(std::move(env)), opts_(opts) {
  wp_ = std::make_unique<utils::pool::WorkerPool<models::LogPackage>>(
      opts_.workers, [this](models::LogPackage row) { return Log(std::move(row)); });
  wp_->Start();
}

LogPackage::~LogPackage() { wp_.reset(); }

void LogPackage::OnPackageJobFinish(PackageJob& job) {
  if (!job.pkg) {
    env_.CountSql();
    auto p = models::GetPackageByID(*env_.store, job.row.package_id);
    if (p.ok()) job.pkg = std::move(*p);
  }
  models::LogPackage row;
  row.id = appkit::GetMongoObjectId();
  row.user_id = job.row.user_id;
  row.package_id = job.row.package_id;
  row.project_id = job.pkg ? job.pkg->project_id : std::string();
  row.operation = job.row.operation;
  row.state = job.row.state;
  row.operation_at = job.row.finish_at;
  if (auto e = wp_->PutNoWait(std::move(row)); !e.ok()) {
    TLOGF_ERROR("log_package row of %s dropped: %s", job.String().c_str(), e.error().message.c_str());
  }
}

utils::Status LogPackage::Log(models::LogPackage row) {
  models::Store& store = *env_.store;
  env_.CountSql(2);
  if (auto p = models::GetPackageByID(store, row.package_id); p.ok()) {
    row.package_name = p->title;
    row.size = static_cast<int64_t>(p->size);
    row.file_cnt = p->num_files_file;
  }
  if (auto up = models::GetUploadPackageJob(store, row.package_id); up.ok()) row.user_id_upload = up->user_id;
  if (opts_.use_manage_rpc) {
    row.user_name = UserName(opts_.manager, row.user_id);
    row.user_name_upload = UserName(opts_.manager, row.user_id_upload);
    msg::Project ws;
    if (Project(opts_.manager, row.project_id, &ws)) {
      row.project_name = ws.name;
      if (!ws.creater.id.empty()) {
        row.root_user_id = ws.creater.id;
        row.root_user_name = ws.creater.name;
      }
    }
  }
  env_.CountSql();
  utils::Status out;
  if (auto s = row.Insert(store, store.db()); !s.ok()) {
    // Logged once, by the worker pool that runs this write.
    Error e = FromModel(s.error());
    e.message = "log_package insert of package " + row.package_id + " user " + row.user_id + " failed: " + e.message;
    out = e;
  }
  return out;
}

// ------------------------------------------------------------ log_file

LogFile::LogFile(CoreEnv env, LogOptions opts) : env_(std::move(env)), opts_(opts) {
  wp_ = std::make_unique<utils::pool::WorkerPool<models::LogFile>>(
      opts_.workers, [this](models::LogFile row) { return Log(std::move(row)); });
  wp_->Start();
}

LogFile::~LogFile() { wp_.reset(); }

void LogFile::Queue(models::LogFile row) {
  std::string what = row.file_id;
  if (auto e = wp_->PutNoWait(std::move(row)); !e.ok()) {
    TLOGF_ERROR("log_file row of file %s dropped: %s", what.c_str(), e.error().message.c_str());
  }
}

void LogFile::OnFileJobFinish(FileJob& job) {
  std::optional<models::File> file = job.file;
  if (!file) {
    env_.CountSql();
    auto f = models::GetFile(*env_.store, job.row.file_id);
    if (f.ok()) file = std::move(*f);
  }
  if (!file) {
    TLOG_ERROR << "OnFileJobFinish error. File is nil";
    return;
  }
  models::LogFile row;
  row.id = appkit::GetMongoObjectId();
  row.user_id = job.row.user_id;
  row.package_id = job.row.package_id;
  row.file_id = job.row.file_id;
  row.operation = job.row.operation;
  row.state = job.row.state;
  row.operation_at = models::Now();
  row.size = static_cast<int64_t>(file->size);
  row.finish_size = static_cast<int64_t>(job.row.finished_size);
  row.project_id = file->project_id;
  Queue(std::move(row));
}

void LogFile::OnFileDeleted(FileJob& job, const models::File& file) {
  if (job.row.operation == models::kOpDownload) return;
  models::LogFile row;
  row.id = appkit::GetMongoObjectId();
  row.user_id = job.row.user_id;
  row.package_id = job.row.package_id;
  row.file_id = job.row.file_id;
  row.operation = kLogOpDeleted;
  row.state = models::kFileJobFinished;
  row.operation_at = models::Now();
  row.size = static_cast<int64_t>(file.size);
  row.finish_size = static_cast<int64_t>(job.row.finished_size);
  row.project_id = file.project_id;
  // The workspace being removed is kept in the cache for these rows.
  if (env_.redis && !row.project_id.empty()) {
    env_.CountRedis();
    auto ws = misc::GetProjectCache(*env_.redis, row.project_id, true);
    if (ws.ok() && !ws->creater.id.empty()) {
      row.root_user_id = ws->creater.id;
      row.root_user_name = ws->creater.name;
      row.project_name = ws->name;
    }
  }
  Queue(std::move(row));
}

utils::Status LogFile::Log(models::LogFile row) {
  models::Store& store = *env_.store;
  env_.CountSql(2);
  if (auto f = models::GetFile(store, row.file_id); f.ok()) row.file_name = f->name;
  if (auto p = models::GetPackageByID(store, row.package_id); p.ok()) row.package_name = p->title;
  if (opts_.use_manage_rpc) {
    if (row.user_name.empty()) row.user_name = UserName(opts_.manager, row.user_id);
    if (row.project_name.empty() || row.root_user_id.empty() || row.root_user_name.empty()) {
      msg::Project ws;
      if (Project(opts_.manager, row.project_id, &ws)) {
        row.project_name = ws.name;
        if (!ws.creater.id.empty()) {
          row.root_user_id = ws.creater.id;
          row.root_user_name = ws.creater.name;
        }
      } else {
        TLOGF_ERROR("failed to get project %s from cache or manage\n", row.project_id.c_str());
      }
    }
  }
  env_.CountSql();
  utils::Status out;
  if (auto s = row.Insert(store, store.db()); !s.ok()) {
    // Logged once, by the worker pool that runs this write.
    Error e = FromModel(s.error());
    e.message = "log_file insert of file " + row.file_id + " user " + row.user_id + " failed: " + e.message;
    out = e;
  }
  return out;
}

}  // namespace tarni::transfer::core
