#include "node/service/tasks.h"

#include <cctype>

#include "transfer/api/msg/storage_url.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

namespace svc = transfer::service;

bool IsHexId(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsSegmentOf(std::string_view seg, std::string_view file_id) {
  if (seg.size() <= file_id.size() + 1 || seg.substr(0, file_id.size()) != file_id || seg[file_id.size()] != '-')
    return false;
  std::string_view n = seg.substr(file_id.size() + 1);
  if (n.size() > 10) return false;
  for (char c : n)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidBaseTask(const msg::BaseTask& b) {
  if (!IsHexId(b.task_id) || !IsHexId(b.file.id)) return false;
  for (const auto& s : b.segments)
    if (!IsSegmentOf(s, b.file.id)) return false;
  return true;
}

TransferTasks::TransferTasks(TasksOptions o) : o_(std::move(o)) {
  if (!o_.firewall)
    o_.firewall = [](bool insert, std::string_view protocol, uint16_t port) {
      return PortManage(insert, "INPUT", protocol, port);
    };
  if (!o_.run) o_.run = [this](const std::shared_ptr<Task>& t) { DefaultRun(t); };
}

TransferTasks::~TransferTasks() {
  o_.mng->WalkTasks([](Task& t) { t.Stop(); });
  std::list<std::thread> runs;
  {
    std::lock_guard<std::mutex> l(mu_);
    runs.swap(runs_);
  }
  for (auto& t : runs)
    if (t.joinable()) t.join();
}

size_t TransferTasks::Running() const { return o_.mng->Count(); }

void TransferTasks::DefaultRun(const std::shared_ptr<Task>& t) {
  bool rule = false;
  if (o_.auto_iptables) {
    if (auto st = o_.firewall(true, t->Protocol(), t->Port()); st.ok()) {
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
        TLOGF_WARNING("%s firewall rule not inserted, tasks go on without one: %s\n", t->String().c_str(),
                      st.error().message.c_str());
      else
        TLOGF_DEBUG("%s firewall rule not inserted: %s\n", t->String().c_str(), st.error().message.c_str());
    }
  }
  t->WaitStop();
  if (rule) {
    if (auto st = o_.firewall(false, t->Protocol(), t->Port()); !st.ok())
      TLOGF_ERROR("%s firewall rule not deleted: %s\n", t->String().c_str(), st.error().message.c_str());
  }
}

std::optional<svc::Error> TransferTasks::Start(const msg::BaseTask& base, int op,
                                               std::shared_ptr<StorageEntry> entry, msg::TaskRsp* rsp) {
  std::string protocol = base.ubex_backend == 1 ? "tcp" : "udp";
  auto lease = o_.ports->FetchPort(protocol);
  TLOGF_DEBUG("fetch port end\n");
  if (!lease.ok()) {
    TLOGF_ERROR("fetch %s port: %s\n", protocol.c_str(), lease.error().message.c_str());
    return svc::ErrPortAllocationFailed;
  }
  auto task = std::make_shared<Task>(base, op);
  task->SetPort(std::move(*lease));
  task->SetUbexLogLevel(o_.ubex_log_level);
  task->SetStorageEntry(entry);
  uint16_t port = task->Port();
  o_.mng->AddTask(task);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Runs that ended are joined here, so the list holds live runs only.
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (f != finished_.end()) {
        it->join();
        finished_.erase(f);
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
    runs_.emplace_back([this, task] {
      o_.run(task);
      o_.mng->DelTask(task->Id());
      std::lock_guard<std::mutex> l2(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  }
  TLOGF_DEBUG("new task end\n");
  rsp->task_id = base.task_id;
  rsp->port = port;
  rsp->max_bitrate = base.max_bitrate;
  rsp->ubex_backend = base.ubex_backend;
  if (entry) {
    msg::StorageUrl u{entry->Type(), o_.zone_id ? o_.zone_id() : "", o_.node_id ? o_.node_id() : "", entry->Name(),
                      base.file.id};
    rsp->storage_url = u.String();
  }
  return std::nullopt;
}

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
      TLOGF_ERROR("no available storage found, err: %s\n", "no entry has the room");
      return svc::ErrNoStorageSpace;
    }
  }
  TLOGF_DEBUG("start find storage entry end\n");
  return Start(req, kOpUpload, entry, rsp);
}

std::optional<svc::Error> TransferTasks::CreateDownloadTask(const msg::DownloadReq& req, msg::TaskRsp* rsp) {
  TLOGF_DEBUG("start find storage entry\n");
  auto u = msg::ParseStorageUrl(req.file.storage);
  if (!u) return svc::NewError("invalid storage url");
  auto entry = o_.storages->GetEntry(u->storage_name);
  if (!entry) return svc::ErrStorageNotFound;
  TLOGF_DEBUG("start find storage entry end\n");
  auto e = Start(req, kOpDownload, entry, rsp);
  rsp->storage_url.clear();
  return e;
}

utils::Status TransferTasks::DeleteFile(const msg::FileInfo& f) {
  if (f.storage.empty()) return utils::Status::Ok();
  auto u = msg::ParseStorageUrl(f.storage);
  if (!u) return utils::Error::Invalid("invalid storage url");
  if (!o_.storages->GetEntry(u->storage_name))
    return utils::Error::NotFound("not found storage entry error: " + u->storage_name);
  // The entries' file removal comes with the storage layer.
  return utils::Error::Make(utils::ErrorKind::kUnavailable, "file removal is not available on this storage entry");
}

}  // namespace tarni::node::service
