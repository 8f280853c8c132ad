#include "transfer/service/core/tasks/task_expires.h"

#include <ctime>

#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace {

std::string LocalTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int64_t Unix(const models::Time& t) { return t ? t->time_since_epoch().count() : 0; }

}  // namespace

TaskExpiresManage::TaskExpiresManage(CoreEnv env, TaskManage* tasks, TaskExpiresOptions opts)
    : env_(std::move(env)), tasks_(tasks), opts_(opts) {
  enders_ = std::make_unique<utils::pool::WorkerPool<std::vector<std::string>>>(
      1, [this](std::vector<std::string> ids) -> Status {
        EndDueTasks(ids);
        std::lock_guard g(mu_);
        --pending_;
        cv_.notify_all();
        return {};
      });
  enders_->Start();
}

TaskExpiresManage::~TaskExpiresManage() {
  Stop();
  enders_.reset();  // lets the queued batches finish
}

void TaskExpiresManage::Serve() {
  // An interval of 0 or less is refused (and logged) by the runner.
  (void)poller_.StartEvery(opts_.interval, [this] { PollOnce(); }, [this] {
    if (CheckReady()) Rebuild();
  });
}

void TaskExpiresManage::Stop() { poller_.Stop(); }

std::vector<std::string> TaskExpiresManage::PollOnce() {
  if (CheckReady()) Rebuild();
  auto due = TakeDueTasks(env_.Now());
  if (!due.ok()) {
    TLOGF_ERROR("%s check error: %s", String().c_str(), due.error().message.c_str());
    return {};
  }
  if (!due->empty()) {
    {
      std::lock_guard g(mu_);
      ++pending_;
    }
    if (!enders_->Put((*due)).ok()) {
      std::lock_guard g(mu_);
      --pending_;
    }
  }
  return (*due);
}

void TaskExpiresManage::WaitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return pending_ == 0; });
}

Status TaskExpiresManage::SetDeadline(const std::string& task_id, int64_t deadline) {
  TLOGF_DEBUG("%s add task(%s) to expires sets, expires at: %s\n", String().c_str(), task_id.c_str(),
              LocalTime(deadline).c_str());
  return env_.Redis({"ZADD", Key(), std::to_string(deadline), task_id}).status();
}

void TaskExpiresManage::OnTaskCreate(Task& task) {
  if (Status e = SetDeadline(task.row.id, Unix(task.row.create_at) + opts_.deadline_after); !e.ok())
    TLOGF_ERROR("[OnTaskCreate] (id: %s) error: %s", task.row.id.c_str(), e.error().message.c_str());
}

void TaskExpiresManage::OnTaskEnd(Task& task) {
  TLOGF_DEBUG("%s task end,  zrem %s\n", String().c_str(), task.row.id.c_str());
  if (auto r = env_.Redis({"ZREM", Key(), task.row.id}); !r.ok())
    TLOGF_ERROR("[OnTaskEnd] (id: %s) error: %s", task.row.id.c_str(), r.error().message.c_str());
}

void TaskExpiresManage::OnTaskRunning(Task& task, const msg::TaskState&) {
  if (task.row.state == models::kTaskFinished || task.row.state == models::kTaskEnded) return;
  if (Status e = SetDeadline(task.row.id, Unix(task.row.update_at) + opts_.deadline_after); !e.ok())
    TLOGF_ERROR("[OnTaskRunning] (id: %s) error: %s", task.row.id.c_str(), e.error().message.c_str());
}

void TaskExpiresManage::OnTaskStart(Task& task) {
  if (Status e = SetDeadline(task.row.id, Unix(task.row.update_at) + opts_.deadline_after); !e.ok())
    TLOGF_ERROR("[OnTaskStart] (id: %s) error: %s", task.row.id.c_str(), e.error().message.c_str());
}

bool TaskExpiresManage::CheckReady() {
  auto r = env_.Redis({"SET", ReadyKey(), "1", "NX"});
  return r.ok() && r->IsOk();
}

void TaskExpiresManage::Rebuild() {
  TLOGF_INFO("%s start to reload\n", String().c_str());
  // Keyset pages ordered by id: tasks that end while the walk runs leave the
  // set without making the walk skip others.
  models::IdPage page;
  page.limit = opts_.rebuild_page;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(opts_.rebuild_pause);
    env_.CountSql();
    auto rows = models::GetUnfinishedTasks(*env_.store, &page);
    if (!rows.ok()) {
      TLOGF_ERROR("%s reload error: %s", String().c_str(), rows.error().message.c_str());
      break;
    }
    if (rows->empty()) break;
    for (const auto& t : *rows) {
      if (Status e = SetDeadline(t.id, Unix(t.update_at) + opts_.deadline_after); !e.ok())
        TLOGF_ERROR("%s reload task(%s) error: %s", String().c_str(), t.id.c_str(), e.error().message.c_str());
    }
    page.after_id = rows->back().id;
  }
  TLOGF_INFO("%s reload over\n", String().c_str());
}

Result<std::vector<std::string>> TaskExpiresManage::TakeDueTasks(int64_t now) {
  HeldLock lk(env_, "tarni:task_expires:lock");
  if (Status e = lk.Take(); !e.ok()) return e.error();  // another instance is taking them; they stay in the set
  auto r = env_.Redis({"ZRANGEBYSCORE", Key(), "-inf", std::to_string(now)});
  if (!r.ok()) return r.error();
  std::vector<std::string> due;
  std::vector<std::vector<std::string>> rems;
  for (auto& e : r->elements) {
    rems.push_back({"ZREM", Key(), e.str});
    due.push_back(std::move(e.str));
  }
  std::vector<std::string> ids;
  if (!rems.empty()) {
    env_.CountRedis();
    auto p = env_.redis->Pipeline(rems);
    if (!p.ok()) {
      // Unknown which of them left the set: none is taken here; those still
      // in the set are taken at a later poll.
      TLOGF_ERROR("%s remove expired error: %s", String().c_str(), p.error().message.c_str());
      return p.error();
    }
    // A member is this instance's only when its own ZREM removed it, so a
    // task is never taken twice, even by an instance whose lock ran out.
    for (size_t i = 0; i < due.size() && i < p->size(); ++i)
      if ((*p)[i].integer == 1) ids.push_back(std::move(due[i]));
    if (!ids.empty()) {
      std::string list;
      for (const auto& id : ids) list += (list.empty() ? "" : " ") + id;
      TLOGF_INFO("%s check, expired tasks [%s]\n", String().c_str(), list.c_str());
    }
  }
  return std::move(ids);
}

void TaskExpiresManage::EndDueTasks(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto t = tasks_->GetTask(id);
    if (!t.ok()) continue;
    if (t->row.state == models::kTaskFinished || t->row.state == models::kTaskEnded) continue;
    if (Status e = t->ForceFinish(); !e.ok()) {
      TLOGF_ERROR("task(%s) force finish failed, err:%s\n", id.c_str(), e.error().message.c_str());
      // The task left the set; when its lock was busy it goes back, due now,
      // for the next poll.
      if (e.error().Is(ErrorKind::kLockBusy)) (void)SetDeadline(id, env_.Now());
    }
  }
}

}  // namespace tarni::transfer::core
