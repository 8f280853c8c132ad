#pragma once
// Node choice for uploads, downloads, deletions and protocol tests. Each
// request is placed afresh from the file's storage URL, the storage registry
// and the live node records; nothing is reserved, so concurrent requests may
// get the same node.
//
// Candidates are ordered by a key tuple compared lexicographically, which is
// a strict weak ordering (std::sort needs one):
//   upload:   (row priority, rx_bandwidth_usage, UploadScheduleTimes % 10)
//   download: (row priority, tx_bandwidth_usage, DownloadScheduleTimes % 10)
// a node without reported information counting a bandwidth use of 0.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire/transfer/records.h"
#include "utils/utils/db/db.h"
#include "utils/utils/status/status.h"
#include "zone/service/registry.h"
#include "zone/service/storage.h"

namespace tarni::zone::service {

// The errors of a choice that found no node; the routes answer all of them
// 500/148. Every other error of a choice is a store (MariaDB, Redis) that
// could not be read, whatever its kind: the routes answer it 500/151.
utils::Error ErrInvalidStorageURL();  // "Invalid Storage URL"
utils::Error ErrNodeNotFound();       // "node not found"
utils::Error ErrNodeIsOffline();      // "node is offline"
utils::Error ErrNoStorageLabel();     // "no storage label"
// Whether a choice's error says that no node was found (one of the errors
// above or the external scheduler's none), as the choice saw it in the data;
// a store's failure never is, even one of the same kind.
bool IsNoNode(const utils::Error& e);

enum class SortKeys { kUpload, kDownload };

// Whether candidate a comes strictly before b in the order of the keys.
bool RefBefore(const NodeRef& a, const NodeRef& b, SortKeys keys);
// The first of the candidates (not empty) in the order of the keys, one of
// the first when several tie, made into the chosen node.
Node First(std::vector<NodeRef>& c, SortKeys keys);

// The bytes of cache the requested segments of an upload need.
uint64_t GetEstimateCacheSize(const tmsg::UploadReq& req);

struct SchedulerDeps {
  std::shared_ptr<utils::db::Database> db;
  NodeRegistry* registry = nullptr;
  StorageManage* storages = nullptr;
  ExternalScheduler* exschd = nullptr;  // [global] use_exschd; null when off
  // Threads beside a choice's own (the node-table read beside the live
  // entries); none: the table is read first.
  SideWork* side = nullptr;
  // While set, a new file is first placed on the storage named by the
  // request's last_storage_url.
  bool restrict_to_last_storage = true;
};

class NodeScheduler {
 public:
  explicit NodeScheduler(SchedulerDeps d) : d_(std::move(d)) {}

  // May set req.storage_name.
  Result<Node> DispatchUpload(tmsg::UploadReq& req);
  Result<Node> DispatchDownload(const tmsg::DownloadReq& req);
  Result<Node> DispatchDeleteFile(const tmsg::FileInfo& file);
  Result<Node> DispatchUbexTest(const tmsg::UbexTestTaskReq& req);
  // A node for archive jobs (retrievals, re-index): every node row's online
  // node, ranked as for uploads; kNotFound when none is online.
  Result<Node> DispatchArchive();

 private:
  // The online nodes among the ids; a failed live read is the error.
  Result<std::vector<NodeRef>> Candidates(const std::vector<std::string>& ids);
  // The live node of every row of the node table, online or not.
  Result<std::vector<NodeRef>> AllNodes();
  Result<Node> DispatchNode(const std::string& id);
  Result<Node> DispatchFS(const std::string& id);
  Result<Node> DispatchNew(tmsg::UploadReq& req);
  Result<Node> ChooseUpload(const tmsg::UploadReq& req, const std::vector<std::string>& ids, const std::string& type);
  Result<Node> ChooseDownload(const std::vector<std::string>& ids);

  SchedulerDeps d_;
};

}  // namespace tarni::zone::service
