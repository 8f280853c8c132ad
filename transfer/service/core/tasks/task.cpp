#include "transfer/service/core/tasks/task.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "transfer/models/tables.h"
#include "utils/appkit/appkit.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace json = tarni::utils::json;

namespace {

models::TimePoint FromUnix(int64_t s) { return models::TimePoint(std::chrono::seconds(s)); }

// A task id in the form in which the id column compares it. The column
// takes the database's default collation: case-insensitive, and blind to
// trailing spaces (PAD SPACE). Task ids are hex, so folding ASCII letters is
// all the folding they need; an id that would match a row only through the
// folding of other characters counts as absent.
std::string TaskIdKey(std::string_view id) {
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  std::string key(id);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool IsEndState(int64_t s) { return s == models::kTaskFinished || s == models::kTaskEnded || s == models::kTaskFailed; }

}  // namespace

// ------------------------------------------------------------ StageAvg

void StageAvg::Add(uint64_t v) {
  Values.push_back(v);
  if (StageCnt > 0 && static_cast<int64_t>(Values.size()) >= StageCnt) {
    unsigned __int128 sum = 0;
    for (uint64_t x : Values) sum += x;
    StageValues.push_back(static_cast<uint64_t>(sum / Values.size()));
    Values.clear();
  }
}

uint64_t StageAvg::Avg() const {
  if (Values.empty() && StageValues.empty()) return 0;
  unsigned __int128 stage_sum = 0, value_sum = 0;
  for (uint64_t x : StageValues) stage_sum += x;
  for (uint64_t x : Values) value_sum += x;
  unsigned __int128 n = StageCnt > 0 ? static_cast<uint64_t>(StageCnt) : 0;
  unsigned __int128 num = n * stage_sum + value_sum;
  unsigned __int128 den = n * StageValues.size() + Values.size();
  if (den == 0) return 0;
  return static_cast<uint64_t>(num / den);
}

// ------------------------------------------------------------ Task

std::string Task::String() const {
  return "<Task(" + row.id + " " + row.user_id + "_" + models::OperationLetter(static_cast<int>(row.operation)) + "_" +
         row.file_id + ")>";
}

Status Task::ForceFinish() {
  if (!mng_) return Error::Internal("task manager is nil");
  return mng_->ForceFinish(*this);
}

void Task::AddFinishedSegment(const std::string& segment_id) {
  if (finished_sink_) finished_sink_->push_back(segment_id);
}

bool Task::Ended() const {
  return IsEndState(row.state) || (row.state == models::kTaskCreated && row.finish_at.has_value());
}

void Task::AddBitrate(uint64_t b) {
  if (b == 0) return;
  Bitrate = b;
  if (Minbitrate == 0) Minbitrate = b;
  if (Maxbitrate < b)
    Maxbitrate = b;
  else if (b < Minbitrate)
    Minbitrate = b;
  if (!StageBitrates) StageBitrates = StageAvg(kTaskStageCnt);
  StageBitrates->Add(b);
}

// ------------------------------------------------------------ TaskManage

TaskManage::TaskManage(CoreEnv env, TaskManageOptions opts) : env_(std::move(env)), opts_(opts) {
  map_ = std::make_shared<utils::cache::RedisMap>(env_.redis, env_.Key("tarni:tasks"),
                                                  std::make_shared<utils::cache::JsonCodec>());
  cache_ = utils::cache::NewLRUCache2(map_, opts_.cache_size, opts_.cache_idle, opts_.cache_sweep);
}

TaskManage::~TaskManage() = default;

std::string TaskManage::StatesKey(const std::string& id) const { return env_.Key("tarni:task:" + id + ":states"); }
std::string TaskManage::LockName(const std::string& id) const { return "tarni:task:" + id + ":lock"; }
std::string TaskManage::ActiveKey(const std::string& p) const {
  return env_.Key("tarni:project:" + p + ":active_tasks");
}

bool TaskManage::StampKnownFresh(const std::string& id) {
  const auto idle = opts_.cache_idle;
  if (idle.count() <= 0) return true;  // nothing is ever idle
  if (idle <= kStampReadMargin) return false;
  std::lock_guard g(stamped_mu_);
  auto it = stamped_.find(id);
  return it != stamped_.end() && std::chrono::steady_clock::now() - it->second < idle - kStampReadMargin;
}

std::chrono::milliseconds TaskManage::StampAhead() const {
  const auto step = opts_.cache_idle / 60;
  return step < std::chrono::milliseconds(2) ? std::chrono::milliseconds(0) : step;
}

bool TaskManage::StampCovers(const std::string& id, std::chrono::steady_clock::time_point now) {
  const auto ahead = StampAhead();
  if (ahead.count() <= 0) return false;
  std::lock_guard g(stamped_mu_);
  auto it = stamped_.find(id);
  return it != stamped_.end() && now >= it->second && now - it->second < ahead / 2;
}

void TaskManage::NoteStamped(const std::string& id, std::chrono::steady_clock::time_point at) {
  std::lock_guard g(stamped_mu_);
  if (stamped_.size() >= static_cast<size_t>(std::max(opts_.cache_size, 1)) && !stamped_.count(id)) stamped_.clear();
  stamped_[id] = at;
}

TaskManage::Stats TaskManage::stats() {
  std::lock_guard g(stats_mu_);
  return stats_;
}

void TaskManage::AddWatcher(TaskWatcher* watcher) {
  if (!watcher) {
    TLOG_ERROR << "AddWatcher error. Nil input param";
    return;
  }
  std::lock_guard g(mu_);
  for (auto* w : watchers_)
    if (w == watcher) return;
  watchers_.push_back(watcher);
}

Result<models::Task> TaskManage::ReadRow(const std::string& id) {
  env_.CountSql();
  auto r = models::GetTask(*env_.store, id);
  if (!r.ok()) return FromModel(r.error());
  return std::move(*r);
}

Result<Task> TaskManage::LoadTask(const models::Task& row) {
  env_.CountRedis();
  return MergeTask(row, cache_->Get(row.id));
}

Result<Task> TaskManage::MergeTask(models::Task row, std::optional<std::string> cached) {
  Task t;
  if (cached) {
    if (auto e = json::Decode(*cached, t); !e.ok())
      return Error::Make(ErrorKind::kProtocol, "decode task " + row.id + ": " + e.error().message);
  }
  t.row = std::move(row);
  const models::Task& r = t.row;
  t.mng_ = this;
  bool filled = false;
  if (!t.StageBitrates) {
    t.StageBitrates = StageAvg(kTaskStageCnt);
    filled = true;
  }
  if (t.Maxbitrate == 0 && r.max_bitrate != 0) {
    t.Maxbitrate = static_cast<uint64_t>(r.max_bitrate);
    filled = true;
  }
  if (t.Minbitrate == 0 && r.min_bitrate != 0) {
    t.Minbitrate = static_cast<uint64_t>(r.min_bitrate);
    filled = true;
  }
  // An end report writes its totals into the row only; a later use (a forced
  // finish of a failed task) must still see them.
  if (t.RTTotalTraffic == 0 && r.total_traffic > 0) {
    t.RTTotalTraffic = static_cast<uint64_t>(r.total_traffic);
    filled = true;
  }
  if (t.RTTotalBytes == 0 && r.total_bytes > 0) {
    t.RTTotalBytes = static_cast<uint64_t>(r.total_bytes);
    filled = true;
  }
  if (filled) {
    if (Status e = SaveCache(t); !e.ok()) return e.error();
  }
  return std::move(t);
}

Status TaskManage::SaveCache(const Task& t) {
  env_.CountRedis();
  {
    std::lock_guard g(stats_mu_);
    ++stats_.cache_writes;
  }
  return cache_->Put(t.row.id, json::ToValue(t));
}

Status TaskManage::CreateTask(const models::Task& tmpl) {
  models::Task row;
  row.id = tmpl.id.empty() ? appkit::GetMongoObjectId() : tmpl.id;
  row.user_id = tmpl.user_id;
  row.file_id = tmpl.file_id;
  row.package_id = tmpl.package_id;
  row.project_id = tmpl.project_id;
  row.zone_id = tmpl.zone_id;
  row.operation = tmpl.operation;
  row.ubex_backend = tmpl.ubex_backend;
  row.peer_ip = tmpl.peer_ip;
  row.allocated_bitrate = tmpl.allocated_bitrate;
  row.state = models::kTaskCreated;
  env_.CountSql();
  if (auto s = row.Insert(*env_.store, env_.store->db()); !s.ok()) return FromModel(s.error());

  HeldLock lk(env_, LockName(row.id));
  if (Status e = lk.Take(); !e.ok()) {
    // Without its lock the watchers are not told, so nothing would give the
    // row a deadline: the row goes again and the caller gets the error.
    TLOGF_ERROR("[CreateTask] task(%s) lock error: %s; the task row is removed", row.id.c_str(),
                e.error().message.c_str());
    env_.CountSql();
    auto del = env_.store->db().Exec("DELETE FROM `" + models::TaskTable().name() + "` WHERE `id`=?", {row.id});
    if (!del.ok())
      TLOGF_ERROR("[CreateTask] task(%s) removal after the lock error failed: %s", row.id.c_str(),
                  del.error().message.c_str());
    return e;
  }
  // The row as stored (create_at and update_at set by the insert).
  auto fresh = ReadRow(row.id);
  if (!fresh.ok()) return fresh.error();
  auto t = LoadTask((*fresh));
  if (!t.ok()) return t.error();
  TLOGF_INFO("create task %s ok\n", t->String().c_str());
  t->lock_until_ = lk.valid_until();
  NotifyCreate((*t));
  return {};
}

Result<Task> TaskManage::GetTask(const std::string& id) {
  auto row = ReadRow(id);
  if (!row.ok()) return row.error();
  return LoadTask((*row));
}

Status TaskManage::SaveTaskState(const msg::TaskState& st) { return SaveTaskStates({st})[0]; }

std::vector<Status> TaskManage::SaveTaskStates(const std::vector<msg::TaskState>& states,
                                               std::vector<std::string>* queued_as, RunLocks* locks) {
  std::vector<Status> out(states.size());
  if (queued_as) queued_as->assign(states.size(), std::string());
  if (states.empty()) return out;
  // Which tasks exist: one statement for the distinct ids of the batch. Only
  // the key is read (the row itself is read by the run, under the task's
  // lock).
  std::unordered_set<std::string_view> asked;
  std::string sql = "SELECT `id` FROM `" + models::TaskTable().name() + "` WHERE `id` IN (";
  utils::db::Args args;
  for (const auto& st : states) {
    if (!asked.insert(st.task_id).second) continue;
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(st.task_id);
  }
  sql += ")";
  env_.CountSql();
  auto found = env_.store->db().Query(sql, args);
  // The rows' ids by the form in which the column compares them.
  std::unordered_map<std::string, std::string> existing;
  if (found.ok())
    for (const auto& r : *found) {
      std::string id = r.Str(0);
      existing.emplace(TaskIdKey(id), std::move(id));
    }
  // The reports of existing tasks are queued in their order in one round
  // trip, each under its row's id.
  cache::RedisBatch batch;
  // The task whose lock is taken (see RunLocks): of the tasks with a wanted
  // report, the one whose first report comes first; and the indexes of the
  // wanted reports (of any task).
  std::unordered_map<std::string_view, size_t> first_at;  // row's id -> its first report's index
  std::string_view lock_for;
  size_t lock_first = states.size();
  std::vector<std::pair<size_t, std::string_view>> wanted;  // index, row's id
  for (size_t i = 0; i < states.size(); ++i) {
    const auto& st = states[i];
    if (!found.ok()) {
      out[i] = found.error();
    } else if (auto it = existing.find(TaskIdKey(st.task_id)); it == existing.end()) {
      out[i] = cache::ModelNotExistError();
    } else {
      if (queued_as) (*queued_as)[i] = it->second;
      batch.Add({"RPUSH", StatesKey(it->second), json::Encode(st)}, [&out, i](Result<cache::Reply> r) {
        out[i] = r.status();
      });
      if (locks) {
        const size_t first = first_at.try_emplace(it->second, i).first->second;
        if (!locks->want_ || locks->want_(st)) {
          wanted.emplace_back(i, it->second);
          if (first < lock_first) {
            lock_first = first;
            lock_for = it->second;
          }
        }
      }
      continue;
    }
    TLOGF_ERROR("[SaveTaskState] GetTask(id: %s) error: %s", st.task_id.c_str(), out[i].error().message.c_str());
  }
  // The lock's first attempt follows every report: a crash between the two
  // leaves the reports queued and at worst a lock that expires by itself.
  // The attempt's outcome is settled at once (a lost or late reply releases
  // what it may have set); the run makes the further attempts.
  if (!lock_for.empty()) {
    locks->lock_.reset();  // a lock left from an earlier queueing is given back
    locks->id_ = std::string(lock_for);
    locks->lock_ = std::make_unique<HeldLock>(env_, LockName(locks->id_));
    locks->lock_->TakeIn(batch);
  }
  env_.Redis(batch);
  if (!lock_for.empty()) {
    (void)locks->lock_->TakenIn();
    // The task is run for its wanted reports: when none of them was queued
    // it is not run with this lock, which goes back at once (a run of the
    // task elsewhere would wait for it).
    bool queued = false;
    for (const auto& [i, id] : wanted) queued = queued || (id == lock_for && out[i].ok());
    if (!queued) {
      locks->lock_.reset();  // a late release is logged by Release
      locks->id_.clear();
    }
  }
  for (size_t i = 0; i < states.size(); ++i)
    if (!out[i].ok() && !IsNotExist(out[i]) && found.ok()) {
      TLOGF_ERROR("[SaveTaskState] RPUSH %s error: %s", StatesKey(states[i].task_id).c_str(),
                  out[i].error().message.c_str());
      if (queued_as) (*queued_as)[i].clear();
    }
  return out;
}

Status TaskManage::Flush(Task& t, Flags flags, HeldLock* release, const LiveStamp* stamp) {
  std::string errs;
  if (flags.save) {
    env_.CountSql();
    {
      std::lock_guard g(stats_mu_);
      ++stats_.row_saves;
    }
    if (auto s = t.row.Save(*env_.store); !s.ok())
      errs = Sprintf("[processStates] task(%s) Save err: %s", t.row.id.c_str(), s.error().message.c_str());
  }
  Status cache_err;
  if (release && stamp && stamp->server_ms >= 0 && (flags.cache || stamp->present)) {
    // The live record's last-use stamp, its write (its text encoded once)
    // and the lock's release in one round trip, in that order: plain
    // commands and the release's compare-and-delete. The stamp is the
    // server's clock at the run's first round trip plus the time since.
    cache::RedisBatch batch;
    if (flags.cache) {
      {
        std::lock_guard g(stats_mu_);
        ++stats_.cache_writes;
      }
    }
    // The stamp before the record: a sweep of idle records between the two
    // then finds the stamp fresh, and one before both takes only the old
    // record, which this write replaces. The stamp is written StampAhead()
    // past the use, so that this process's runs of the next half of that
    // write none: a record is then never seen idle before the idle time
    // after its last use, and at most StampAhead() after it. Another user's
    // stamp in between (its own use, later than this process's stamp) can
    // bring it back to that use: the record may then be seen idle up to
    // half of StampAhead() early. A record that was not there at the run's
    // read (new, or swept) is always stamped, so that no record is left
    // without a stamp, which no sweep would find.
    const auto stamped_at = std::chrono::steady_clock::now();
    const bool covered = stamp->present && StampCovers(t.row.id, stamped_at);
    bool stamped = false;
    if (!covered) {
      const int64_t now_ms = stamp->server_ms +
                             std::chrono::duration_cast<std::chrono::milliseconds>(stamped_at - stamp->read_at).count() +
                             StampAhead().count();
      batch.Add({"HSET", LiveStampKey(), t.row.id, std::to_string(now_ms)},
                [&cache_err, &stamped](Result<cache::Reply> r) {
                  stamped = r.ok();
                  cache_err = r.status();
                });
    }
    if (flags.cache)
      batch.Add({"HSET", LiveKey(), t.row.id, json::Encode(t)}, [&cache_err](Result<cache::Reply> r) {
        if (!r.ok()) cache_err = JoinErrors(cache_err, r.status());
      });
    release->ReleaseIn(batch);
    env_.Redis(batch);
    if (stamped) NoteStamped(t.row.id, stamped_at);
  } else if (flags.cache && release) {
    // The live record's write and the lock's release in one round trip, in
    // that order.
    cache::RedisBatch batch;
    {
      std::lock_guard g(stats_mu_);
      ++stats_.cache_writes;
    }
    cache_->PutIn(batch, t.row.id, json::ToValue(t), [&cache_err](Status st) { cache_err = std::move(st); });
    release->ReleaseIn(batch);
    env_.Redis(batch);
  } else if (flags.cache) {
    cache_err = SaveCache(t);
  }
  if (!cache_err.ok()) {
    std::string m =
        Sprintf("[processStates] task(%s) saveCache err: %s", t.row.id.c_str(), cache_err.error().message.c_str());
    errs = errs.empty() ? m : errs + "\n" + m;
  }
  if (release) (void)release->Release();  // when not given back above; a late release is logged by Release
  if (errs.empty()) return {};
  return Error::Make(ErrorKind::kStatement, errs);
}

TaskManage::Processed TaskManage::ProcessTaskStates(const std::string& id, RunLocks* locks) {
  Processed out;
  // The task's lock: the one the queueing took for this run (its attempt's
  // outcome already settled there), else taken here.
  std::unique_ptr<HeldLock> own;
  if (locks && locks->lock_ && locks->id_ == id) {
    own = std::move(locks->lock_);
    locks->id_.clear();
  }
  Status taken;
  if (!own) {
    own = std::make_unique<HeldLock>(env_, LockName(id));
    taken = own->Take();
  } else if (!own->held()) {
    // The queueing's attempt found it held elsewhere, or got no answer.
    taken = own->TakeRest();
  } else if (!own->ValidFor(opts_.lock_margin)) {
    // Taken by the queueing too long ago for a run: renewed, which keeps
    // it in one round trip; taken anew only when the renewal finds it lost
    // (then there is nothing of this holder's to give back).
    taken = own->Extend();
    if (!taken.ok() && taken.error().Is(ErrorKind::kLockLost)) taken = own->Take();
  }
  HeldLock& lk = *own;
  if (Status e = taken; !e.ok()) {
    // Another holder works on the task; its queue stays for the next run.
    TLOGF_WARNING("[ProcessTaskStates] task(%s) lock error: %s; states stay queued", id.c_str(),
                  e.error().message.c_str());
    out.status = e;
    return out;
  }
  const std::string key = StatesKey(id);
  const size_t pop_batch = static_cast<size_t>(opts_.pop_batch > 0 ? opts_.pop_batch : 1);
  const std::string count = std::to_string(pop_batch);
  std::vector<std::string> batch;
  bool drained = false;

  // The popped reports go back to the front of the queue in their order
  // (the lock still held) for the next run.
  auto give_back = [&]() {
    if (batch.empty()) return;
    std::vector<std::string> back{"LPUSH", key};
    for (size_t i = batch.size(); i > 0; --i) back.push_back(batch[i - 1]);
    auto pr = env_.Redis(back);
    if (!pr.ok()) {
      TLOGF_ERROR("[Task.processStates] give back %zu reports to %s failed: %s; they are lost", batch.size(),
                  key.c_str(), pr.error().message.c_str());
      out.status = JoinErrors(out.status, pr.error());
    }
  };

  // The live record's read and the first pop of reports in one round trip
  // of plain commands, in that order: the server's clock (when this
  // process's offset to it is older than a second), the record and its
  // last-use stamp, the pop. A record idle for longer than the cache's idle
  // time counts as absent (it is written anew from the row below, as the
  // shared cache would do); the use is stamped with the run's last write,
  // under the same lock. The row is read under the lock (so that it holds
  // what an earlier holder saved) while that round trip travels.
  std::optional<std::string> cached;
  LiveStamp stamp;
  Result<models::Task> row = Error::Internal("task row not read");
  {
    cache::RedisBatch first;
    std::optional<int64_t> last_use;
    auto steady_ms = [](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    };
    bool ask_time;
    // The server's clock is taken as of the moment the request left: the
    // stamps derived from it may run a round trip ahead, never behind, so a
    // record in use never looks idle early.
    std::chrono::steady_clock::time_point sent_at;
    {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard g(clock_mu_);
      ask_time = !clock_known_ || now - clock_read_at_ > std::chrono::seconds(1);
      if (!ask_time) {
        stamp.server_ms = clock_offset_ms_ + steady_ms(now);
        stamp.read_at = now;
      }
    }
    if (ask_time)
      first.Add({"TIME"}, [&, steady_ms](Result<cache::Reply> r) {
        stamp.read_at = sent_at;
        if (!r.ok() || r->elements.size() != 2) return;
        stamp.server_ms = std::atoll(r->elements[0].str.c_str()) * 1000 + std::atoll(r->elements[1].str.c_str()) / 1000;
        std::lock_guard g(clock_mu_);
        clock_known_ = true;
        clock_offset_ms_ = stamp.server_ms - steady_ms(stamp.read_at);
        clock_read_at_ = stamp.read_at;
      });
    // The stamp before the record: a sweep between the two then leaves an
    // old stamp and no record (absent), never a stale record without its
    // stamp (which would pass as fresh and be written back). A record that
    // this process stamped well within the idle time cannot be idle (stamps
    // only move on): its stamp is not read.
    if (!StampKnownFresh(id))
      first.Add({"HGET", LiveStampKey(), id}, [&last_use](Result<cache::Reply> r) {
        if (r.ok() && r->type == cache::Reply::Type::kString) last_use = std::atoll(r->str.c_str());
      });
    first.Add({"HGET", LiveKey(), id}, [&cached](Result<cache::Reply> r) {
      if (r.ok() && r->type == cache::Reply::Type::kString) cached = std::move(r->str);
    });
    first.Add({"LPOP", key, count}, [&](Result<cache::Reply> r) {
      drained = true;  // nothing more is popped unless a full batch came
      if (!r.ok()) {
        TLOGF_ERROR("[Task.processStates] LPOP %s error: %s", key.c_str(), r.error().message.c_str());
        return;
      }
      for (auto& e : r->elements) batch.push_back(std::move(e.str));
      drained = batch.size() < pop_batch;
    });
    sent_at = std::chrono::steady_clock::now();
    env_.RedisSend(first);
    row = ReadRow(id);
    first.Wait();
    const auto idle = opts_.cache_idle.count();
    if (cached && idle > 0 && last_use && stamp.server_ms >= 0 && stamp.server_ms - *last_use > idle) cached.reset();
    stamp.present = cached.has_value();
  }
  if (!row.ok()) {
    TLOGF_ERROR("[ProcessTaskStates] GetTask(id: %s) error: %s", id.c_str(), row.error().message.c_str());
    out.status = row.error();
    give_back();
    return out;
  }
  auto loaded = MergeTask(std::move(*row), std::move(cached));
  if (!loaded.ok()) {
    TLOGF_ERROR("[ProcessTaskStates] getTask(id: %s) error: %s", id.c_str(), loaded.error().message.c_str());
    out.status = loaded.error();
    give_back();
    return out;
  }
  Task t = std::move(*loaded);
  t.finished_sink_ = &out.finished;
  t.lock_until_ = lk.valid_until();

  // Time that a slice's writes and the give-back of its unapplied reports
  // need: below it, the lock is renewed before anything is written.
  const auto write_guard = opts_.lock_margin / 3;
  Flags flags;
  Status flush_err;
  size_t next = 0;
  size_t unsaved = 0;  // reports applied since the last save

  // True while the lock is certainly held for the writes to come; a lock
  // whose certain life ran short is renewed first. False once it is lost:
  // then nothing more is written, popped or given back (another holder may
  // have applied newer reports already).
  auto still_held = [&]() -> bool {
    if (lk.ValidFor(write_guard)) return true;
    if (Status e = lk.Extend(); !e.ok()) {
      TLOGF_ERROR(
          "[ProcessTaskStates] task(%s) lock lost during the run: %s; %zu applied reports not saved and %zu popped "
          "reports dropped, so that none is applied after a newer one",
          id.c_str(), e.error().message.c_str(), unsaved, batch.size() - next);
      return false;
    }
    t.lock_until_ = lk.valid_until();
    return lk.ValidFor(write_guard);
  };
  auto lost = [&]() {
    out.status = JoinErrors(flush_err, Error::Make(ErrorKind::kLockLost, "task lock lost during the run"));
    t.finished_sink_ = nullptr;
    return out;
  };
  auto join = [&](const Status& e) { flush_err = JoinErrors(flush_err, e); };

  // A slice applies at least one report, however short the lock's life
  // against the margin, so that every slice makes progress.
  bool slice_started = false;
  for (;;) {
    if (slice_started && !lk.ValidFor(opts_.lock_margin)) {
      // Little of the lock's life is left: save this slice, give the
      // reports not yet applied back to the front of the queue in their
      // order (the lock still held, so no newer report is applied before
      // them), give the lock back and take it again before going on.
      if (!still_held()) return lost();
      if (Status e = Flush(t, flags); !e.ok()) join(e);
      flags = {};
      unsaved = 0;
      bool rest = next < batch.size();
      if (rest) {
        std::vector<std::string> back{"LPUSH", key};
        for (size_t i = batch.size(); i > next; --i) back.push_back(batch[i - 1]);
        auto pr = env_.Redis(back);
        if (!pr.ok())
          TLOGF_ERROR("[Task.processStates] give back %zu reports to %s failed: %s; they are applied now",
                      batch.size() - next, key.c_str(), pr.error().message.c_str());
        else
          rest = false;
      }
      if (!rest) {
        batch.clear();
        next = 0;
        drained = false;
        (void)lk.Release();  // a late release is logged by Release
        {
          std::lock_guard g(stats_mu_);
          ++stats_.lock_slices;
        }
        Status le = lk.Take();
        std::optional<Task> again;
        if (le.ok()) {
          auto fresh = ReadRow(id);
          if (!fresh.ok()) {
            le = fresh.error();
          } else {
            auto l2 = LoadTask(*fresh);
            if (!l2.ok())
              le = l2.error();
            else
              again = std::move(*l2);
          }
        }
        if (!le.ok()) {
          TLOGF_WARNING("[ProcessTaskStates] task(%s) lock not taken again between slices: %s; the rest stays queued",
                        id.c_str(), le.error().message.c_str());
          out.status = JoinErrors(flush_err, le);
          t.finished_sink_ = nullptr;
          return out;
        }
        t = std::move(*again);
        t.finished_sink_ = &out.finished;
        t.lock_until_ = lk.valid_until();
        slice_started = false;
      } else if (!still_held()) {
        return lost();
      }
    }
    if (next == batch.size()) {
      if (drained) break;
      batch.clear();
      next = 0;
      auto r = env_.Redis({"LPOP", key, count});
      if (!r.ok()) {
        TLOGF_ERROR("[Task.processStates] LPOP %s error: %s", key.c_str(), r.error().message.c_str());
        break;
      }
      if (r->IsNil()) break;
      for (auto& e : r->elements) batch.push_back(std::move(e.str));
      if (batch.size() < pop_batch) drained = true;
      if (batch.empty()) break;
      continue;  // the lock is looked at again before the first of them is applied
    }
    msg::TaskState st;
    const std::string& text = batch[next++];
    if (auto e = json::Decode(text, st); !e.ok()) {
      TLOGF_ERROR("[Task.processStates] Unmarshal(task: %s) error: %s", t.String().c_str(), e.error().message.c_str());
      continue;
    }
    ++unsaved;
    slice_started = true;
    Flags f = ApplyState(t, std::move(st), false);
    flags.save = flags.save || f.save;
    flags.cache = flags.cache || f.cache;
  }
  if ((flags.save || flags.cache) && !still_held()) return lost();
  if (Status e = Flush(t, flags, &lk, &stamp); !e.ok()) join(e);
  t.finished_sink_ = nullptr;
  t.lock_until_ = {};
  if (!flush_err.ok())
    TLOGF_ERROR("[ProcessTaskStates] task(%s).processStates error: %s", id.c_str(), flush_err.error().message.c_str());
  out.status = flush_err;
  return out;
}

TaskManage::Flags TaskManage::ApplyState(Task& t, msg::TaskState st, bool forced) {
  Flags f;
  if (st.state < 0 || st.state > 4) {
    TLOGF_ERROR("unknown task state:%lld\n", static_cast<long long>(st.state));
    return f;
  }
  const int64_t now = env_.Now();
  if (st.timestamp <= 0) st.timestamp = now;
  const int64_t previous = t.row.state;

  if (!st.segment_id.empty()) {
    if (t.row.state == models::kTaskFinished || t.row.state == models::kTaskEnded) {
      // A segment report that arrives after the task finished or was stopped
      // (a resend, or a report that lost the race with the end) is no
      // progress any more. A failed task (4) may still move data until it is
      // stopped.
      TLOGF_NOTICE("%s segment report %s ignored: the task ended already with state %lld\n", t.String().c_str(),
                   st.segment_id.c_str(), static_cast<long long>(t.row.state));
      return f;
    }
    t.row.update_at = FromUnix(now);
    t.AddBitrate(st.bitrate);
    if (previous == models::kTaskCreated) {
      t.row.start_at = FromUnix(st.timestamp);
      TLOGF_INFO("task %s start\n", t.String().c_str());
      NotifyStart(t);
    }
    bool totals_changed = t.RTTotalBytes != st.total_bytes || t.RTTotalTraffic != st.total_traffic;
    t.RTTotalBytes = st.total_bytes;
    t.RTTotalTraffic = st.total_traffic;
    NotifyRunning(t, st);
    f.save = previous == models::kTaskCreated;
    f.cache = st.bitrate != 0 || totals_changed;
    return f;
  }

  if (IsEndState(st.state) && !forced && t.Ended()) {
    // Nodes send reports again until they are accepted: an end report for a
    // task that has ended already is such a resend and changes nothing, so
    // the watchers do not count the task's end twice.
    TLOGF_NOTICE("%s end report with state %lld ignored: the task ended already with state %lld\n",
                 t.String().c_str(), static_cast<long long>(st.state), static_cast<long long>(t.row.state));
    return f;
  }

  t.row.update_at = FromUnix(now);
  t.row.state = st.state;
  switch (st.state) {
    case models::kTaskCreated:
      f.save = previous != st.state;
      break;
    case models::kTaskTransferring:
      if (previous == models::kTaskCreated) {
        t.row.start_at = FromUnix(st.timestamp);
        TLOGF_INFO("task %s start\n", t.String().c_str());
        NotifyStart(t);
      }
      f.save = previous != st.state || previous == models::kTaskCreated;
      break;
    default: {
      if (st.total_traffic != 0) t.RTTotalTraffic = st.total_traffic;
      if (st.total_bytes != 0) t.RTTotalBytes = st.total_bytes;
      int64_t end_state = st.state;
      if (t.RTTotalTraffic == 0) {
        TLOGF_NOTICE("%s no data transfered\n", t.String().c_str());
        end_state = models::kTaskCreated;
      }
      t.row.total_bytes = static_cast<int64_t>(t.RTTotalBytes);
      t.row.total_traffic = static_cast<int64_t>(t.RTTotalTraffic);
      t.row.state = end_state;
      t.row.avg_bitrate = static_cast<int64_t>(t.StageBitrates ? t.StageBitrates->Avg() : 0);
      t.row.min_bitrate = static_cast<int64_t>(t.Minbitrate);
      t.row.max_bitrate = static_cast<int64_t>(t.Maxbitrate);
      t.row.finish_at = FromUnix(st.timestamp);
      TLOGF_INFO("%s end with state: %lld\n", t.String().c_str(), static_cast<long long>(end_state));
      NotifyEnd(t);
      f.save = true;
      break;
    }
  }
  return f;
}

Status TaskManage::ForceFinish(Task& task) {
  TLOGF_WARNING("task %s force finish\n", task.String().c_str());
  HeldLock lk(env_, LockName(task.row.id));
  if (Status e = lk.Take(); !e.ok()) {
    TLOGF_WARNING("task %s force finish skipped, lock error: %s", task.String().c_str(), e.error().message.c_str());
    return e;
  }
  // Decide on the row as it is now, not as the caller read it.
  auto fresh = GetTask(task.row.id);
  if (!fresh.ok()) return fresh.error();
  Task t = std::move(*fresh);
  if (t.row.state == models::kTaskFinished || t.row.state == models::kTaskEnded) {
    task = std::move(t);
    return Error::Invalid(task.String() + " has been finished");
  }
  msg::TaskState st;
  st.task_id = t.row.id;
  st.file_id = t.row.file_id;
  st.state = models::kTaskEnded;
  st.timestamp = env_.Now();
  st.operation = t.row.operation;
  t.lock_until_ = lk.valid_until();
  Flags f = ApplyState(t, st, true);
  t.lock_until_ = {};
  if (Status e = Flush(t, f); !e.ok()) TLOGF_ERROR("task %s force finish: %s", t.String().c_str(), e.error().message.c_str());
  task = std::move(t);
  return {};
}

Result<std::vector<std::string>> TaskManage::GetActiveTasks(const std::string& project_id) {
  auto r = env_.Redis({"SMEMBERS", ActiveKey(project_id)});
  if (!r.ok()) return r.error();
  std::vector<std::string> ids;
  for (auto& e : r->elements) ids.push_back(std::move(e.str));
  return std::move(ids);
}

Status TaskManage::TasksStop(const std::string& zone_id, const std::vector<std::string>& task_ids) {
  if (!opts_.manager || !opts_.zone)
    return service::Failure(ErrorKind::kInvalidArgument, "tasks stop: no manager or zone client");
  msg::ZoneA zone;
  if (Status st = opts_.manager->GetZoneA(zone_id, &zone); !st.ok()) return st;
  return opts_.zone->StopTasks(zone, task_ids);
}

// ------------------------------------------------------------ notifications

void TaskManage::NotifyCreate(Task& t) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnTaskCreate(t);
}

void TaskManage::NotifyStart(Task& t) {
  (void)env_.Redis({"SADD", ActiveKey(t.row.project_id), t.row.id});
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnTaskStart(t);
}

void TaskManage::NotifyRunning(Task& t, const msg::TaskState& st) {
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnTaskRunning(t, st);
}

void TaskManage::NotifyEnd(Task& t) {
  (void)env_.Redis({"SREM", ActiveKey(t.row.project_id), t.row.id});
  std::lock_guard g(mu_);
  for (auto* w : watchers_) w->OnTaskEnd(t);
}

}  // namespace tarni::transfer::core
