/*
 * Turns task callbacks into statistics rows along two separate paths. A task end copies the task
 * into one row and offers it to a worker pool without waiting, and the worker then looks up names
 * and inserts. The hourly path loads a holder from the cache on each callback, changes it and puts
 * it back, so the start callback must come first and callbacks for one task must not overlap. When
 * the hour passes or the task ends, the holder becomes a row for the writer thread, and a fresh
 * holder continues from the totals reached.
 */
#include "transfer/service/log/task_log.h"

#include <utility>

#include "utils/appkit/appkit.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::tasklog {

namespace json = tarni::utils::json;

namespace {

models::TimePoint FromUnix(int64_t s) { return models::TimePoint(std::chrono::seconds(s)); }
// An unset time becomes 0, so callers never have to test for it.
int64_t Unix(const models::Time& t) { return t ? t->time_since_epoch().count() : 0; }

// Names of the row's file, package, user and workspace; a lookup that fails
// leaves its names empty.
template <class Row>
void FillNames(const core::CoreEnv& env, const TaskLogOptions& opts, Row& row) {
  // Counted before the lookup, so a query that fails is counted as well.
  env.CountSql();
  if (auto f = models::GetFile(*env.store, row.file_id); f.ok()) row.file_name = f->name;
  env.CountSql();
  if (auto p = models::GetPackageUnscoped(*env.store, row.package_id); p.ok()) row.package_name = p->title;
  // File and package names come from the store and are already filled here; only the names that
  // need the manager depend on the switch.
  if (!opts.use_manage_rpc || !opts.manager) return;
  msg::UserInfoEx user;
  bool found = false;
  if (opts.manager->GetUserInfo(row.user_id, &user, &found).ok() && found) row.user_name = user.name;
  msg::Project project;
  if (opts.manager->GetProject(row.project_id, &project).ok()) {
    row.project_name = project.name;
    // Id and name of the root user are set as a pair, or both stay empty when the workspace names
    // no creater.
    if (!project.creater.id.empty()) {
      row.root_user_id = project.creater.id;
      row.root_user_name = project.creater.name;
    }
  }
}

// Leaves out the looked-up names, so the lines logged before and after FillNames show the same
// fields. The casts make each argument match %lld whatever type the field has.
std::string LogTaskText(const models::LogTask& r) {
  return core::Sprintf(
      "{id:%s task_id:%s user_id:%s file_id:%s package_id:%s project_id:%s zone_id:%s operation:%lld state:%lld "
      "ubex_backend:%lld average_bitrate:%lld peer_ip:%s allocated_bitrate:%lld traffic:%lld size:%lld}",
      r.id.c_str(), r.task_id.c_str(), r.user_id.c_str(), r.file_id.c_str(), r.package_id.c_str(),
      r.project_id.c_str(), r.zone_id.c_str(), static_cast<long long>(r.operation), static_cast<long long>(r.state),
      static_cast<long long>(r.ubex_backend), static_cast<long long>(r.average_bitrate), r.peer_ip.c_str(),
      static_cast<long long>(r.allocated_bitrate), static_cast<long long>(r.traffic), static_cast<long long>(r.size));
}

}  // namespace

// ------------------------------------------------------------ LogTask

LogTask::LogTask(core::CoreEnv env, TaskLogOptions opts) : env_(std::move(env)), opts_(opts) {
  // The handler captures this, so the object must stay at one address while the pool lives.
  pool_ = std::make_unique<utils::pool::WorkerPool<models::LogTask>>(
      opts_.pool_size, [this](models::LogTask row) { return Write(std::move(row)); });
  pool_->Start();
}

// The workers use env_, opts_ and failed_, so the pool has to go before those members do.
LogTask::~LogTask() { pool_.reset(); }

// Copies only what the task already holds and leaves the names for the worker. Each call makes a
// new id, so a task that ends twice yields two rows.
models::LogTask LogTask::MakeRow(const core::Task& t) {
  models::LogTask r;
  r.id = appkit::GetMongoObjectId();
  r.task_id = t.row.id;
  r.user_id = t.row.user_id;
  r.file_id = t.row.file_id;
  r.package_id = t.row.package_id;
  r.project_id = t.row.project_id;
  r.zone_id = t.row.zone_id;
  r.operation = t.row.operation;
  r.state = t.row.state;
  r.peer_ip = t.row.peer_ip;
  r.allocated_bitrate = t.row.allocated_bitrate;
  r.start_at = t.row.start_at;
  r.finish_at = t.row.finish_at;
  r.ubex_backend = t.row.ubex_backend;
  r.average_bitrate = t.row.avg_bitrate;
  // Totals since the task began, unlike the hour rows, which hold differences.
  r.traffic = t.row.total_traffic;
  r.size = t.row.total_bytes;
  r.task_create_at = t.row.create_at;
  return r;
}

// Runs inside the task notification, so it must not block: when the queue has no room the row is
// given up with an error line. Failed() does not include such rows.
void LogTask::OnTaskEnd(core::Task& task) {
  models::LogTask row = MakeRow(task);
  TLOGF_DEBUG("logtask input model: %s", LogTaskText(row).c_str());
  if (Status e = pool_->PutNoWait(std::move(row)); !e.ok())
    TLOGF_ERROR("logtask input model failed,  %s", e.error().message.c_str());
}

// Runs on a pool worker, where slow name lookups hold up other rows but not the task notification.
Status LogTask::Write(models::LogTask row) {
  FillNames(env_, opts_, row);
  TLOGF_DEBUG("logtask real insert: %s", LogTaskText(row).c_str());
  env_.CountSql();
  auto st = logwrite::InsertWithRetry("log_task of task " + row.task_id,
                                      [&] { return row.Insert(*env_.store, env_.store->db()); }, opts_.retry);
  // Reached once per row after the retries are used up, so three refused attempts add 1, not 3.
  if (!st.ok()) failed_.fetch_add(1);
  return st;
}

void LogTask::WaitIdle() { pool_->WaitIdle(); }

// ------------------------------------------------------------ TaskHour

void TaskHour::AddBitrate(uint64_t b) {
  // Zero is no measurement. Skipping it also keeps 0 free to mean "no minimum yet" in the next
  // line.
  if (b == 0) return;
  if (Minbitrate == 0) Minbitrate = b;
  // The first sample sets both bounds. Samples 100, 300, 200 leave a minimum of 100 and a maximum
  // of 300.
  if (Maxbitrate < b)
    Maxbitrate = b;
  else if (b < Minbitrate)
    Minbitrate = b;
  BitratesForMinute.push_back(b);
  StageBitrates.Add(b);
}

// Reduces the samples of the open minute to one mean, rounded down. A minute without samples adds
// no entry, so a position in MinuteBitrates is not a minute number.
void TaskHour::CloseMinute() {
  if (!BitratesForMinute.empty()) {
    // The wide sum keeps large 64-bit samples from overflowing before the division.
    unsigned __int128 sum = 0;
    for (uint64_t v : BitratesForMinute) sum += v;
    uint64_t mean = static_cast<uint64_t>(sum / BitratesForMinute.size());
    if (mean != 0) MinuteBitrates.push_back(mean);
  }
  BitratesForMinute.clear();
}

// A holder fresh from the cache has no task, since the task is not part of its JSON.
std::string TaskHour::String() const { return task ? task->String() : "<Task()>"; }

// ------------------------------------------------------------ LogTaskHour

LogTaskHour::LogTaskHour(core::CoreEnv env, core::TaskManage* tasks, TaskLogOptions opts)
    : env_(std::move(env)),
      tasks_(tasks),
      opts_(opts),
      writer_({"log_task_hour", static_cast<size_t>(opts.hour_queue > 0 ? opts.hour_queue : 1),
               utils::thread::WhenFull::kWait},
              [this](models::LogTaskHour& row) { return WriteHour(row); }) {
  auto map = utils::cache::NewRedisMap(env_.redis, env_.Key("tarni:taskhours"));
  // Set after writer_ was constructed. That is fine only as long as WriteHour, which the writer
  // calls, does not use cache_.
  cache_ = utils::cache::NewLRUCache2(map, opts_.cache_size, opts_.cache_idle, opts_.cache_sweep);
}

LogTaskHour::~LogTaskHour() = default;  // the writer stores what is queued, then ends

// A failed insert is logged at error level (and tried again) here, and
// counted by the writer.
Status LogTaskHour::WriteHour(models::LogTaskHour& row) {
  FillNames(env_, opts_, row);
  env_.CountSql();
  return logwrite::InsertWithRetry("log_task_hour of task " + row.task_id,
                                   [&] { return row.Insert(*env_.store, env_.store->db()); }, opts_.retry);
}

void LogTaskHour::Queue(models::LogTaskHour row) {
  // Waits while the writer is behind: hour rows are not dropped for room; a
  // refusal (closed) is logged by the writer.
  (void)writer_.Put(std::move(row));
}

void LogTaskHour::WaitIdle() { writer_.Drain(); }

Status LogTaskHour::PutHour(const std::string& task_id, const TaskHour& h) {
  env_.CountRedis();
  return cache_->Put(task_id, json::ToValue(h));
}

// Tells a missing holder (not found) from one that cannot be decoded (protocol error). The result
// has no task attached.
Result<TaskHour> LogTaskHour::GetTaskHour(const std::string& task_id) {
  env_.CountRedis();
  auto v = cache_->Get(task_id);
  if (!v) return Error::NotFound("no task hour");
  TaskHour h;
  if (auto e = json::Decode(*v, h); !e.ok()) return Error::Make(ErrorKind::kProtocol, "decode task hour " + task_id + ": " + e.error().message);
  return std::move(h);
}

// Changes the holder as well: its open minute is closed first, so that the last samples reach
// minute_bitrate.
models::LogTaskHour LogTaskHour::CloseToRow(TaskHour& h) {
  h.CloseMinute();
  models::LogTaskHour r;
  r.id = appkit::GetMongoObjectId();
  if (h.task) {
    const auto& t = h.task->row;
    r.task_id = t.id;
    r.user_id = t.user_id;
    r.file_id = t.file_id;
    r.package_id = t.package_id;
    r.project_id = t.project_id;
    r.zone_id = t.zone_id;
    r.operation = t.operation;
    r.ubex_backend = t.ubex_backend;
    r.peer_ip = t.peer_ip;
    r.allocated_bitrate = t.allocated_bitrate;
  }
  r.average_bitrate = static_cast<int64_t>(h.StageBitrates.Avg());
  r.min_bitrate = static_cast<int64_t>(h.Minbitrate);
  r.max_bitrate = static_cast<int64_t>(h.Maxbitrate);
  // Unsigned subtraction, so the totals must not be below the start marks. With a total of 3300
  // and a mark of 1100 the row gets 2200.
  r.traffic = static_cast<int64_t>(h.RTTotalTraffic - h.TrafficStart);
  r.size = static_cast<int64_t>(h.RTTotalBytes - h.SizeStart);
  r.start_at = FromUnix(h.StartTimestamp);
  r.finish_at = FromUnix(h.UpdateTimestamp);
  r.period = h.UpdateTimestamp - h.StartTimestamp;
  if (!h.MinuteBitrates.empty()) {
    std::string text = "[";
    for (size_t i = 0; i < h.MinuteBitrates.size(); ++i)
      text += (i ? "," : "") + std::to_string(h.MinuteBitrates[i]);
    r.minute_bitrate = text + "]";
  }
  return r;
}

void LogTaskHour::OnTaskStart(core::Task& task) {
  const int64_t t = Unix(task.row.start_at);
  TaskHour h;
  // Rounds down to the hour and adds one. A start at 1700002770 gives 1700002800; a start exactly
  // at 1700002800 gives 1700006400.
  h.NextHour = t - (t % 3600) + 3600;
  h.NextMinute = t - (t % 60) + 60;
  h.StartTimestamp = h.UpdateTimestamp = t;
  // TrafficStart and SizeStart stay 0, so whatever the task has already moved counts in its first
  // hour.
  h.RTTotalTraffic = task.RTTotalTraffic;
  h.RTTotalBytes = task.RTTotalBytes;
  if (Status e = PutHour(task.row.id, h); !e.ok())
    TLOGF_ERROR("OnTaskStart saveTaskHour %s failed. Error: %s", task.String().c_str(), e.error().message.c_str());
}

void LogTaskHour::OnTaskRunning(core::Task& task, const msg::TaskState& st) {
  auto got = GetTaskHour(task.row.id);
  // Without a holder there is nothing to measure against, so the report is left out of the
  // statistics.
  if (!got.ok()) {
    TLOGF_ERROR("OnTaskRunning getTaskHour failed. Error: %s", got.error().message.c_str());
    return;
  }
  TaskHour h = std::move(*got);
  const int64_t ts = st.timestamp;
  // A report exactly on the boundary belongs to the new hour.
  if (ts < h.NextHour) {
    h.RTTotalTraffic = task.RTTotalTraffic;
    h.RTTotalBytes = task.RTTotalBytes;
    h.UpdateTimestamp = ts;
    const int64_t m = ts - (ts % 60) + 60;
    // Closing must come before AddBitrate, or the new sample would be averaged into the old
    // minute.
    if (m != h.NextMinute) {
      h.CloseMinute();
      h.NextMinute = m;
    }
    h.AddBitrate(st.bitrate);
  } else {
    // The row is built from the state before this report, so it finishes at the last report inside
    // the old hour, not at the boundary.
    h.task = task;
    Queue(CloseToRow(h));
    const int64_t hour = h.NextHour;
    TaskHour next;
    next.NextHour = hour - (hour % 3600) + 3600;
    next.NextMinute = hour - (hour % 60) + 60;
    // The new hour starts on the boundary even when the report comes later.
    next.StartTimestamp = next.UpdateTimestamp = hour;
    // Traffic between the last report of the old hour and this one goes to the new hour: marks of
    // 1100 and a total of 2200 leave 1100 there.
    next.TrafficStart = h.RTTotalTraffic;
    next.SizeStart = h.RTTotalBytes;
    next.RTTotalTraffic = task.RTTotalTraffic;
    next.RTTotalBytes = task.RTTotalBytes;
    next.CrossHourCnt = h.CrossHourCnt + 1;
    next.AddBitrate(st.bitrate);
    h = std::move(next);
  }
  if (Status e = PutHour(task.row.id, h); !e.ok())
    TLOGF_ERROR("OnTaskRunning saveTaskHour %s failed. Error: %s", task.String().c_str(), e.error().message.c_str());
}

void LogTaskHour::OnTaskEnd(core::Task& task) {
  auto got = GetTaskHour(task.row.id);
  if (!got.ok()) {
    TLOGF_ERROR("OnTaskEnd getTaskHour failed. Error: %s", got.error().message.c_str());
    return;
  }
  TaskHour h = std::move(*got);
  h.RTTotalTraffic = task.RTTotalTraffic;
  h.RTTotalBytes = task.RTTotalBytes;
  h.UpdateTimestamp = Unix(task.row.finish_at);
  // CloseToRow takes the ids and addresses from the attached task.
  h.task = task;
  Queue(CloseToRow(h));
  // The holder stays, counting from this end on: a task that ends once more
  // (a failed task forced to stopped after further progress) writes only
  // what came after this row, so its traffic is never counted twice.
  TaskHour rest;
  // Bitrate samples and bounds are not carried over, so a later row describes only its own
  // stretch.
  rest.NextHour = h.NextHour;
  rest.CrossHourCnt = h.CrossHourCnt;
  rest.NextMinute = h.NextMinute;
  rest.TrafficStart = rest.RTTotalTraffic = h.RTTotalTraffic;
  rest.SizeStart = rest.RTTotalBytes = h.RTTotalBytes;
  rest.StartTimestamp = rest.UpdateTimestamp = h.UpdateTimestamp;
  if (Status e = PutHour(task.row.id, rest); !e.ok())
    TLOGF_ERROR("OnTaskEnd saveTaskHour %s failed. Error: %s", task.String().c_str(), e.error().message.c_str());
}

Result<std::vector<TaskHour>> LogTaskHour::GetActiveHourTasks(const std::string& project_id) {
  std::vector<TaskHour> out;
  auto ids = tasks_->GetActiveTasks(project_id);
  if (!ids.ok()) return ids.error();
  for (const auto& id : (*ids)) {
    auto h = GetTaskHour(id);
    // A task may end or lose its holder between the two lookups; it is skipped, while a failure to
    // list the tasks fails the call.
    if (!h.ok()) continue;
    auto t = tasks_->GetTask(id);
    if (!t.ok()) continue;
    h->task = std::move(*t);
    out.push_back(std::move(*h));
  }
  return std::move(out);
}

}  // namespace tarni::transfer::tasklog
