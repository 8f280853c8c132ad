/*
 * Turns transfer requests into running tasks. Upload and download requests pick a storage entry
 * and meet in Start, which checks names and paths, leases a port, registers the task with the
 * manager and starts its thread before filling the answer. Test tasks take a shorter way: a fixed
 * port, a thread, and no entry in the manager. The threads are kept in runs_ and joined either by
 * a later Spawn or by StopAll, and stopping_ catches tasks made while the node goes down.
 * Retrieve, reindex and delete requests are passed on to the archive hand-off or the storage
 * entry.
 */
#include "node/service/tasks.h"

#include <unistd.h>

#include "node/service/ubex_run.h"
#include "wire/transfer/storage_url.h"
#include "utils/utils/ids/ids.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

namespace svc = transfer::service;

bool IsSegmentOf(std::string_view seg, std::string_view file_id) {
  // The size test comes first so that the index of the dash is in range and at least one digit
  // follows. For file id "ab", "ab-12" passes this test while "ab-" and "abc12" do not.
  if (seg.size() <= file_id.size() + 1 || seg.substr(0, file_id.size()) != file_id || seg[file_id.size()] != '-')
    return false;
  std::string_view n = seg.substr(file_id.size() + 1);
  if (n.size() > 10) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {
// One element of a storage path: no "/" and no NUL, not "." or "..".
bool OneElement(std::string_view s) {
  // The length 2 is given because a literal without it would end at the NUL, which would then not
  // be searched for. An empty string passes; ValidFileNames decides where a name is needed.
  return s != "." && s != ".." && s.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}
// A file's folder inside its package: no ".." part and no NUL.
bool InsidePackage(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // Whole parts are compared: "a/../b" is refused at its second part, while "a/..b" passes.
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}
}  // namespace

bool ValidFileNames(const msg::FileInfo& f) {
  if (!OneElement(f.package_id) || !OneElement(f.profile.name) || !InsidePackage(f.profile.path)) return false;
  // A whole file is stored under its name: without one it would be its folder.
  return f.storage_mode == 0 || !f.profile.name.empty();
}

bool ValidBaseTask(const msg::BaseTask& b) {
  // Task and file ids: 24 hexadecimal digits, of either case.
  if (!utils::IsObjectId(b.task_id, utils::HexCase::kAny) || !utils::IsObjectId(b.file.id, utils::HexCase::kAny) ||
      !ValidFileNames(b.file))
    return false;
  // The file id has been checked above, so it can serve as the prefix that each segment must
  // carry. An empty segment list passes.
  for (const auto& s : b.segments)
    if (!IsSegmentOf(s, b.file.id)) return false;
  return true;
}

TransferTasks::TransferTasks(TasksOptions o) : o_(std::move(o)) {
  if (!o_.firewall)
    o_.firewall = [](bool insert, std::string_view protocol, uint16_t port) {
      return PortManage(insert, "INPUT", protocol, port);
    };
  if (!o_.run) {
    // Remembered because only the built-in run is known to mark its endpoint ready; Start would
    // wait out its full limit for a caller's own run.
    default_run_ = true;
    o_.run = [this](const std::shared_ptr<Task>& t) { DefaultRun(t); };
  }
}

TransferTasks::~TransferTasks() { StopAll(); }

void TransferTasks::StopAll() {
  // Set before the walk. A task added too late for the walk then finds the flag in Start and stops
  // itself, so none is left running for the join below.
  stopping_ = true;
  o_.mng->WalkTasks([](Task& t) { t.Stop(); });
  std::list<std::thread> runs;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Taken out under the lock but joined without it: a run that ends needs mu_ to file its id, so
    // joining with the lock held would deadlock.
    runs.swap(runs_);
  }
  for (auto& t : runs)
    if (t.joinable()) t.join();
}

// Test tasks do not enter the manager and are not counted.
size_t TransferTasks::Running() const { return o_.mng->Count(); }

void TransferTasks::WithFirewall(const std::string& what, const std::string& protocol, uint16_t port,
                                 const std::function<void()>& body) {
  // Remembers whether this call inserted the rule, so the deletion after the body is tried only
  // for a rule it made itself.
  bool rule = false;
  if (o_.auto_iptables) {
    if (auto st = o_.firewall(true, protocol, port); st.ok()) {
      rule = true;
    } else {
      // Without the rule the task still runs: the host may not need one, or
      // the node is not allowed to change it (not root). Said once.
      bool first = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        first = !warned_firewall_;
        warned_firewall_ = true;
      }
      if (first)
        TLOGF_WARNING("%s firewall rule not inserted, tasks go on without one: %s\n", what.c_str(),
                      st.error().message.c_str());
      else
        TLOGF_DEBUG("%s firewall rule not inserted: %s\n", what.c_str(), st.error().message.c_str());
    }
  }
  body();
  if (rule) {
    if (auto st = o_.firewall(false, protocol, port); !st.ok())
      TLOGF_ERROR("%s firewall rule not deleted: %s\n", what.c_str(), st.error().message.c_str());
  }
}

// Runs on the task's own thread and returns when the transfer ends, so the firewall rule lasts as
// long as the run.
void TransferTasks::DefaultRun(const std::shared_ptr<Task>& t) {
  WithFirewall(t->String(), t->Protocol(), t->Port(), [&] {
    UbexRunHooks hooks;
    // Goes out as an event by default, so under a full backlog it is given up only after the
    // summaries.
    hooks.report = [this](const msg::TaskState& s) { o_.mng->Report({s}); };
    hooks.all_done = o_.all_done;
    if (!hooks.all_done)
      hooks.all_done = [this](const Task& task) {
        // Only uploads with storage_mode 2 go on to the archive; for the others there is nothing
        // more to do.
        if (task.Operation() != kOpUpload || task.Base().file.storage_mode != 2) return true;
        TLOGF_INFO("[TaskID: %s] File %s is ARCHIVE MODE starting saving routine\n", task.Id().c_str(),
                   task.Base().file.id.c_str());
        if (!o_.archive) {
          TLOGF_ERROR("%s archive mode upload without an archive hand-off\n", task.String().c_str());
          return false;
        }
        return ArchiveFiles(task, *o_.archive, o_.notify_transfer).ok();
      };
    // Set only when positive, so that 0 leaves the default of the hooks in place.
    if (o_.accept_timeout_us > 0) hooks.accept_timeout_us = o_.accept_timeout_us;
    hooks.pause = o_.pause;
    RunUbexTask(t, hooks);
  });
}

void TransferTasks::Spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  // Runs that ended are joined here, so the list holds live runs only.
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (f != finished_.end()) {
      // Joining with mu_ held is fine here: the thread filed its id as its last step under that
      // mutex, so it only has to return.
      it->join();
      finished_.erase(f);
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  // A thread cannot join itself, so it leaves its id for a later Spawn. A very short run has to
  // wait for mu_ before filing it, and by then its handle is in runs_.
  runs_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> l2(mu_);
    finished_.push_back(std::this_thread::get_id());
  });
}

void TransferTasks::CreateUbexTestTask(const msg::UbexTestTaskReq& req, msg::UbexTestTaskRsp* rsp) {
  UbexTestTask t;
  t.base = req;
  t.operation = req.operation;
  // A zero in the request keeps the test task's own default; the answer below carries the value in
  // effect.
  if (req.max_bytes != 0) t.max_bytes = req.max_bytes;
  if (req.max_duration != 0) t.max_duration = std::chrono::seconds(req.max_duration);
  t.port = o_.ubex_test_port;
  t.max_bitrate = req.max_bitrate;
  if (o_.accept_timeout_us > 0) t.accept_timeout_us = o_.accept_timeout_us;
  std::string protocol = req.ubex_backend == 1 ? "tcp" : "udp";
  // The task is captured by copy, so the answer can still be read from t while the thread runs.
  // stopping_ is passed on because StopAll's walk over the manager does not reach test tasks.
  Spawn([this, t, protocol] {
    WithFirewall(t.String(), protocol, t.port, [&] { RunUbexTestTask(t, stopping_); });
    TLOGF_INFO("%s quit\n", t.String().c_str());
  });
  TLOGF_DEBUG("new task end\n");
  rsp->task_id = req.task_id;
  rsp->port = t.port;
  rsp->max_bitrate = req.max_bitrate;
  rsp->ubex_backend = req.ubex_backend;
  rsp->operation = t.operation;
  rsp->max_bytes = t.max_bytes;
  rsp->max_duration = uint32_t(t.max_duration.count());
}

std::optional<svc::Error> TransferTasks::Start(const msg::BaseTask& base, int op,
                                               std::shared_ptr<StorageEntry> entry, msg::TaskRsp* rsp,
                                               std::string archive_save_folder) {
  // An early refusal before a path is prepared or a port taken. Two requests with the same id can
  // both get past it, so AddTask below has the final word.
  if (o_.mng->Find(base.task_id)) {
    TLOGF_ERROR("task %s is running already\n", base.task_id.c_str());
    return svc::NewError("task " + base.task_id + " is running already");
  }
  // The library's storage description holds 255 bytes of path and of file
  // name; a longer one would be cut into another path.
  if (base.file.profile.name.size() > kUbexNameMax)
    return svc::NewError("file name longer than " + std::to_string(kUbexNameMax) + " bytes");
  std::string path;
  if (entry) {
    auto dir = op == kOpUpload ? entry->PrepareWritePath(base.file) : entry->PrepareReadPath(base.file);
    if (!dir.ok()) return svc::NewError(dir.error().message);
    if (dir->size() > kUbexNameMax)
      return svc::NewError("storage path longer than " + std::to_string(kUbexNameMax) + " bytes");
    // Looks at the local file system, which is why s3 entries are left out. Uploads are not tested
    // here.
    if (op == kOpDownload && entry->Type() != "s3" && !dir->empty() && access(dir->c_str(), F_OK) != 0)
      return svc::NewError("path " + *dir + " is not existed");
    path = *dir;
  }
  std::string protocol = base.ubex_backend == 1 ? "tcp" : "udp";
  auto lease = o_.ports->FetchPort(protocol);
  TLOGF_DEBUG("fetch port end\n");
  if (!lease.ok()) {
    TLOGF_ERROR("fetch %s port: %s\n", protocol.c_str(), lease.error().message.c_str());
    return svc::ErrPortAllocationFailed;
  }
  auto task = std::make_shared<Task>(base, op);
  // The task owns the lease from here on, so the port goes back with the task if AddTask refuses
  // it.
  task->SetPort(std::move(*lease));
  task->SetUbexLogLevel(o_.ubex_log_level);
  task->SetStorageEntry(entry);
  task->SetStoragePath(path);
  task->SetArchiveSaveFolder(std::move(archive_save_folder));
  uint16_t port = task->Port();
  if (!o_.mng->AddTask(task)) {
    TLOGF_ERROR("task %s is running already\n", base.task_id.c_str());
    return svc::NewError("task " + base.task_id + " is running already");
  }
  // Made while the node stops: it ends at once and reports so.
  if (stopping_) task->Stop();
  // The captured pointer keeps the task alive for the run. DelTask follows on the same thread, so
  // the id is free for a new task, and the bandwidth is split again, only once the run is over.
  Spawn([this, task] {
    o_.run(task);
    o_.mng->DelTask(task->Id());
  });
  // The answer goes out once the endpoint listens, so a client that
  // connects at once finds it (a run of the caller's own marks nothing).
  if (default_run_ && !task->WaitReady(std::chrono::seconds(5)))
    TLOGF_WARNING("%s endpoint not ready after 5 s\n", task->String().c_str());
  TLOGF_DEBUG("new task end\n");
  rsp->task_id = base.task_id;
  rsp->port = port;
  // The requested limit. The share from AddTask's split goes to the task itself and not into this
  // answer.
  rsp->max_bitrate = base.max_bitrate;
  rsp->ubex_backend = base.ubex_backend;
  if (entry) {
    msg::StorageUrl u{entry->Type(), o_.zone_id ? o_.zone_id() : "", o_.node_id ? o_.node_id() : "", entry->Name(),
                      entry->BuildStoragePath(base.file)};
    rsp->storage_url = u.String();
  }
  return std::nullopt;
}

// A storage URL in the file wins over storage_name, and only without both is an entry looked up by
// size. An unknown entry answers ErrStorageNotFound for a URL but ErrNoStorageSpace for a name.
std::optional<svc::Error> TransferTasks::CreateUploadTask(const msg::UploadReq& req, msg::TaskRsp* rsp) {
  TLOGF_DEBUG("start find storage entry\n");
  std::shared_ptr<StorageEntry> entry;
  if (!req.file.storage.empty()) {
    auto u = msg::ParseStorageUrl(req.file.storage);
    if (!u) return svc::ErrInvalidParam;
    entry = o_.storages->GetEntry(u->storage_name);
    if (!entry) return svc::ErrStorageNotFound;
    if (entry->FreeSize() < req.size) return svc::ErrNoStorageSpace;
  } else if (!req.storage_name.empty()) {
    entry = o_.storages->GetEntry(req.storage_name);
    if (!entry) {
      TLOGF_ERROR("no available storage found, err: %s\n", ("no storage entry named " + req.storage_name).c_str());
      return svc::ErrNoStorageSpace;
    }
  } else {
    entry = o_.storages->FindEntry(req.size);
    if (!entry) {
      TLOGF_ERROR("no available storage found, err: FindEntry: entry with size %llu not found, total entries: %zu\n",
                  (unsigned long long)req.size, o_.storages->Entries().size());
      return svc::ErrNoStorageSpace;
    }
  }
  TLOGF_DEBUG("start find storage entry end\n");
  return Start(req, kOpUpload, entry, rsp, req.archive_save_folder);
}

std::optional<svc::Error> TransferTasks::CreateDownloadTask(const msg::DownloadReq& req, msg::TaskRsp* rsp) {
  TLOGF_DEBUG("start find storage entry\n");
  auto u = msg::ParseStorageUrl(req.file.storage);
  if (!u) return svc::NewError("invalid storage url");
  auto entry = o_.storages->GetEntry(u->storage_name);
  if (!entry) return svc::ErrStorageNotFound;
  TLOGF_DEBUG("start find storage entry end\n");
  auto e = Start(req, kOpDownload, entry, rsp);
  // Start fills the URL for both directions; a download answers without it.
  rsp->storage_url.clear();
  return e;
}

utils::Status TransferTasks::Retrieve(const msg::RetrieveReq& req) {
  if (!o_.archive || o_.storages->Entries().empty())
    return utils::Error::Invalid("Cannot find tmp_path for archive. Have you set it up in config.ini?");
  // The first entry is used whatever the request holds, which is why an empty list is refused
  // above.
  const auto& e = o_.storages->Entries().front();
  node::msg::RetrieveData d;
  d.append_files = req.files;
  d.cur_dir = req.cur_dir;
  d.user_id = req.user_id;
  d.zone_id = o_.zone_id ? o_.zone_id() : "";
  d.node_id = o_.node_id ? o_.node_id() : "";
  // "/data/tmp" becomes "/data/tmp/", while an empty path stays empty instead of turning into the
  // root "/".
  d.tmp_path = o_.archive_tmp_path.empty() || o_.archive_tmp_path.back() == '/' ? o_.archive_tmp_path
                                                                                 : o_.archive_tmp_path + "/";
  // The casts pick the mount path for the two entry types asked for here; with another type
  // mnt_path keeps its default.
  if (auto* fs = dynamic_cast<const FileSystemEntry*>(e.get())) d.mnt_path = fs->MntPath();
  if (auto* s3 = dynamic_cast<const S3Entry*>(e.get())) d.mnt_path = s3->MntPath();
  d.storage_type = e->Type();
  d.storage_name = e->Name();
  return o_.archive->PostRetrieve(d);
}

utils::Status TransferTasks::Reindex(const std::string& body) {
  if (!o_.archive) return utils::Error::Invalid("the archive hand-off is not set up on this node");
  return o_.archive->PostReindex(body);
}

utils::Status TransferTasks::DeleteFile(const msg::FileInfo& f) {
  // Without a storage URL there is nothing to remove, and that counts as success; a URL that does
  // not parse or names an unknown entry is an error.
  if (f.storage.empty()) return utils::Status::Ok();
  auto u = msg::ParseStorageUrl(f.storage);
  if (!u) return utils::Error::Invalid("invalid storage url");
  auto entry = o_.storages->GetEntry(u->storage_name);
  if (!entry) return utils::Error::NotFound("not found storage entry error: " + u->storage_name);
  return entry->RemoveFile(*u, f);
}

}  // namespace tarni::node::service
