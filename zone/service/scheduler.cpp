/*
 * Picks the node that serves a request. The storage URL of a file leads either to one node, which
 * only has to exist and be online, or to the nodes of a shared storage, which Candidates reduces
 * to the online ones before the lowest sort key wins. An upload without a storage goes through
 * DispatchNew, which finds a storage or asks the external scheduler first. Throughout, "no node
 * fits" is kept apart from "a store could not be read": the first carries kNoNodeCode, the second
 * is passed on as it came.
 */
#include "zone/service/scheduler.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "wire/transfer/segment_id.h"
#include "wire/transfer/storage_url.h"
#include "utils/utils/log/log.h"

namespace tarni::zone::service {

using utils::Error;
using utils::ErrorKind;

namespace {
// The number the choice gives its own "no node" errors (the errno the routes
// answer them with); no store's error is made here, so none carries it.
constexpr int kNoNodeCode = 148;

// Every error meant as "no node" has to be made here, because IsNoNode looks at the code alone;
// one made without it would be answered as a store failure.
Error NoNode(ErrorKind k, std::string text) { return Error::Make(k, std::move(text), kNoNodeCode); }
}  // namespace

Error ErrInvalidStorageURL() { return NoNode(ErrorKind::kInvalidArgument, "Invalid Storage URL"); }
Error ErrNodeNotFound() { return NoNode(ErrorKind::kNotFound, "node not found"); }
Error ErrNodeIsOffline() { return NoNode(ErrorKind::kUnavailable, "node is offline"); }
Error ErrNoStorageLabel() { return NoNode(ErrorKind::kNotFound, "no storage label"); }

bool IsNoNode(const Error& e) { return e.code == kNoNodeCode; }

namespace {

// A node read that failed in a store (MariaDB or Redis), as against a node
// that is gone or whose live record does not decode: the choice fails with
// it instead of passing on to the next node and ending in "node not found".
bool StoreFailed(const Result<Node>& n) {
  return !n.ok() && n.error().kind != ErrorKind::kNotFound && n.error().kind != ErrorKind::kProtocol;
}

// `live`: the reported part of the node (its row may be empty).
std::tuple<int64_t, uint64_t, int64_t> SortKey(const models::Node& row, const Node& live, SortKeys keys) {
  // The lowest tuple wins, and a later part counts only when the earlier ones tie: (1, 500, 3)
  // comes before (1, 500, 7), and both before (2, 0, 0). The counter is taken modulo 10, so a node
  // with 10 schedulings counts as 0 and comes before one with 9.
  if (keys == SortKeys::kUpload)
    return {row.priority, live.info ? live.info->rx_bandwidth_usage : 0, live.upload_schedule_times % 10};
  return {row.priority, live.info ? live.info->tx_bandwidth_usage : 0, live.download_schedule_times % 10};
}

// Limits how often one request asks the external scheduler, for uploads and downloads alike.
constexpr int kExschdAttempts = 3;

}  // namespace

bool RefBefore(const NodeRef& a, const NodeRef& b, SortKeys keys) {
  return SortKey(a.row, *a.live, keys) < SortKey(b.row, *b.live, keys);
}

Node First(std::vector<NodeRef>& c, SortKeys keys) {
  auto best = std::min_element(c.begin(), c.end(),
                               [keys](const NodeRef& a, const NodeRef& b) { return RefBefore(a, b, keys); });
  // The winner is moved out of the vector, so the caller must not use that element afterwards. An
  // empty vector would make this dereference end().
  return std::move(*best).Take();
}

uint64_t GetEstimateCacheSize(const tmsg::UploadReq& req) {
  const tmsg::FileInfo& f = req.file;
  std::vector<uint64_t> sizes;
  sizes.reserve(req.segments.size());
  for (const auto& id : req.segments) {
    auto idx = tmsg::GetSegmentIndex(id, f.id, f.seg_start_no);
    if (!idx.ok()) {
      TLOGF_ERROR("estimate cache size: %s\n", idx.error.c_str());
      // An id that does not parse counts as 0 but keeps its place, so the first and last sizes
      // below still belong to the first and last requested segments.
      sizes.push_back(0);
      continue;
    }
    if (idx.index < 0 || idx.index >= f.num_segs) {
      sizes.push_back(0);
    } else if (idx.index == f.num_segs - 1) {
      // The last segment holds what the others leave: with a size of 25, an average of 10 and 3
      // segments, index 2 gives 25 - 20 = 5. The index is widened before the product so that it is
      // computed in 64 bits, and the comparison below keeps the unsigned difference from wrapping.
      uint64_t before = static_cast<uint64_t>(idx.index) * f.seg_avg_size;
      sizes.push_back(f.profile.size > before ? f.profile.size - before : 0);
    } else {
      sizes.push_back(f.seg_avg_size);
    }
  }
  if (sizes.empty()) return 0;
  if (sizes.size() == 1) return sizes[0];
  if (sizes.size() == 2) return sizes[0] + sizes[1];
  uint64_t first = sizes.front(), last = sizes.back();
  // From three segments on, only the first and last sizes count, however many lie between. Sizes
  // 10, 10, 5 give 2 * 10 = 20; sizes 5, 10, 10 give 5 + 10 = 15.
  return first < last ? first + last : 2 * first;
}

namespace {
// Candidates from which their rows are read beside their live entries.
constexpr size_t kOverlapRowsFrom = 64;
}  // namespace

Result<std::vector<NodeRef>> NodeScheduler::Candidates(const std::vector<std::string>& ids) {
  // Several candidates: their rows come from one read of the table rather
  // than one query each (a share carried by many nodes), and their live
  // entries from one command. With many candidates the table is read on a
  // side thread while the live entries are read and parsed (neither read has
  // an effect, so they may overlap); with few, the hand-over costs more than
  // the overlap saves.
  using Rows = std::map<std::string, models::Node>;
  Rows rows;
  auto read_rows = [this, &rows] {
    auto all = models::GetNodes(*d_.db);
    if (all.ok()) {
      // The key is copied from r.id before the row is moved, since a pair builds its first member
      // first.
      for (auto& r : *all) rows.emplace(r.id, std::move(r));
    } else {
      TLOGF_ERROR("choose node: node rows not read, reading them one by one: %s\n", all.error().message.c_str());
    }
  };
  SideJobs beside(d_.side);
  // From 64 ids the table read is offered to the side thread; from 2 to 63 it runs here first. A
  // single id reads no table, and the registry is handed an empty map.
  if (ids.size() >= kOverlapRowsFrom) beside.Offer(read_rows);
  else if (ids.size() > 1) read_rows();
  auto live = d_.registry->GetManyRefs(ids, [&] {
    // The side job may still be filling rows, so it has to be finished before they are moved out.
    beside.Finish();
    return std::move(rows);
  });
  if (!live.ok()) return live.error();
  std::vector<NodeRef> out;
  out.reserve(live->size());
  for (auto& n : *live)
    if (d_.registry->IsOnline(n, true)) out.push_back(std::move(n));
  return out;
}

// Differs from DispatchFS in one point: for a node that does not exist it keeps the registry's
// message instead of "node not found". Both give that error the no-node code and pass other read
// errors on unchanged.
Result<Node> NodeScheduler::DispatchNode(const std::string& id) {
  auto n = d_.registry->Get(id);
  if (!n.ok()) return models::IsNotExist(n.error()) ? NoNode(ErrorKind::kNotFound, n.error().message) : n.error();
  if (!d_.registry->IsOnline(*n, true)) return ErrNodeIsOffline();
  return n;
}

Result<Node> NodeScheduler::DispatchFS(const std::string& id) {
  auto n = d_.registry->Get(id);
  if (!n.ok()) return models::IsNotExist(n.error()) ? ErrNodeNotFound() : n.error();
  if (!d_.registry->IsOnline(*n, true)) return ErrNodeIsOffline();
  return n;
}

Result<Node> NodeScheduler::ChooseUpload(const tmsg::UploadReq& req, const std::vector<std::string>& ids,
                                         const std::string& type) {
  auto got = Candidates(ids);
  if (!got.ok()) return got.error();
  std::vector<NodeRef>& c = *got;
  if (c.empty()) return ErrNodeNotFound();
  // Without a type, or with a single candidate, the best one is taken without asking CanSave.
  if (type.empty() || c.size() == 1) return First(c, SortKeys::kUpload);
  // A full sort rather than First, because the walk below may have to pass over several nodes
  // before one can save the file.
  std::sort(c.begin(), c.end(), [](const NodeRef& a, const NodeRef& b) { return RefBefore(a, b, SortKeys::kUpload); });
  for (auto& n : c)
    if (n.live->CanSave(req.size, type)) return std::move(n).Take();
  return ErrNodeNotFound();
}

Result<Node> NodeScheduler::ChooseDownload(const std::vector<std::string>& ids) {
  auto got = Candidates(ids);
  if (!got.ok()) return got.error();
  if (got->empty()) return ErrNodeNotFound();
  return First(*got, SortKeys::kDownload);
}

// A file that already has a storage stays on it: "fs" and "s3" go to the node named in the URL,
// "nas" to the best online node of that storage. Only a file without one is placed anew.
Result<Node> NodeScheduler::DispatchUpload(tmsg::UploadReq& req) {
  if (!req.file.storage.empty()) {
    auto u = tmsg::ParseStorageUrl(req.file.storage);
    if (!u) {
      TLOGF_ERROR("DispatchUpload error1:%s \n", req.file.storage.c_str());
      return ErrInvalidStorageURL();
    }
    if (u->type == "fs" || u->type == "s3") return DispatchNode(u->node_id);
    if (u->type == "nas") {
      auto ids = d_.storages->GetNodesByStorage("nas", u->storage_name);
      if (!ids.ok()) {
        TLOGF_ERROR("DispatchUpload error2:%s \n", ids.error().message.c_str());
        return ids.error();
      }
      // The empty type makes ChooseUpload rank by the sort keys only.
      return ChooseUpload(req, *ids, "");
    }
    return ErrNodeNotFound();
  }
  TLOGF_INFO("upload: file no storage, dispatch new");
  return DispatchNew(req);
}

// Tries the last storage first. If that yields no ids, the external scheduler decides alone when
// there is one; otherwise the recommended storage is used.
Result<Node> NodeScheduler::DispatchNew(tmsg::UploadReq& req) {
  std::string type, name;
  if (d_.restrict_to_last_storage && !req.last_storage_url.empty()) {
    if (auto u = tmsg::ParseStorageUrl(req.last_storage_url)) {
      type = u->type;
      name = u->storage_name;
    } else {
      TLOGF_ERROR("upload: last storage url '%s' does not parse\n", req.last_storage_url.c_str());
    }
  }
  std::vector<std::string> ids;
  // Both parts are needed for the lookup. A failed lookup is only logged: ids stays empty and the
  // choice goes on as if no last storage had been given.
  if (!type.empty() && !name.empty()) {
    auto got = d_.storages->GetNodesByStorage(type, name);
    if (got.ok()) ids = std::move(*got);
    else TLOGF_ERROR("get nodes by storage failed, %s\n", got.error().message.c_str());
  }
  if (ids.empty()) {
    if (d_.exschd) {
      uint64_t estimate = GetEstimateCacheSize(req);
      TLOGF_DEBUG("estimate cache size :%llu\n", static_cast<unsigned long long>(estimate));
      std::vector<std::string> skip;
      for (int i = 0; i < kExschdAttempts; ++i) {
        // The shifts divide by 1024 and drop the rest, so 4096 becomes 4 and anything below 1024
        // becomes 0.
        auto f = d_.exschd->GetNode4Rx(req.max_bitrate >> 10, estimate >> 10, skip);
        if (!f.found) continue;
        // Set before the node is checked; a later attempt that finds a node overwrites it with its
        // own bucket.
        req.storage_name = f.bucket;
        auto n = d_.registry->Get(f.node_id);
        if (StoreFailed(n)) return n.error();
        if (n.ok() && d_.registry->IsOnline(*n, true)) {
          TLOGF_INFO("[Exsched] find node(%s) for upload\n", f.node_id.c_str());
          return n;
        }
        // A node that is gone, undecodable or offline is excluded from the next attempt. An
        // attempt that found nothing adds no entry, yet still uses up one of the tries.
        skip.push_back(f.node_id);
      }
      return NoNode(ErrorKind::kNotFound, "[Exsched] not found valid node for upload");
    }
    auto rec = d_.storages->GetRecommendStorage();
    if (!rec.ok()) return models::IsNotExist(rec.error()) ? ErrNoStorageLabel() : rec.error();
    type = rec->type;
    name = rec->name;
    ids = std::move(rec->node_ids);
  }
  // Only "s3" passes the storage name on through the request; for other types the field keeps what
  // it held.
  if (type == "s3") req.storage_name = name;
  return ChooseUpload(req, ids, type);
}

Result<Node> NodeScheduler::DispatchDownload(const tmsg::DownloadReq& req) {
  auto u = tmsg::ParseStorageUrl(req.file.storage);
  if (!u) {
    TLOGF_ERROR("DispatchDownload err1.%s\n", req.file.storage.c_str());
    return ErrInvalidStorageURL();
  }
  if (u->type == "fs") return DispatchFS(u->node_id);
  // With an external scheduler, "s3" downloads are placed by it alone: the storage's own nodes are
  // not tried when its attempts run out.
  if (u->type == "s3" && d_.exschd) {
    std::vector<std::string> skip;
    for (int i = 0; i < kExschdAttempts; ++i) {
      auto f = d_.exschd->GetNode4Tx(req.max_bitrate >> 10, 0, skip);
      if (!f.found) continue;
      auto n = d_.registry->Get(f.node_id);
      if (StoreFailed(n)) return n.error();
      if (n.ok() && d_.registry->IsOnline(*n, true)) return n;
      skip.push_back(f.node_id);
    }
    return NoNode(ErrorKind::kNotFound, "ex sched not found valid node for download");
  }
  if (u->type == "s3" || u->type == "nas") {
    auto ids = d_.storages->GetNodesByStorage(u->type, u->storage_name);
    if (!ids.ok()) {
      TLOGF_ERROR(u->type == "s3" ? "DispatchDownload err3.%s\n" : "DispatchDownload err2.%s\n",
                  ids.error().message.c_str());
      return ids.error();
    }
    return ChooseDownload(*ids);
  }
  return ErrNodeNotFound();
}

Result<Node> NodeScheduler::DispatchDeleteFile(const tmsg::FileInfo& file) {
  auto u = tmsg::ParseStorageUrl(file.storage);
  if (!u) return ErrInvalidStorageURL();
  if (u->type == "fs") return DispatchFS(u->node_id);
  if (u->type == "s3" || u->type == "nas") {
    auto ids = d_.storages->GetNodesByStorage(u->type, u->storage_name);
    if (!ids.ok()) return ids.error();
    // Takes the first online node in the order of the ids, without ranking, and reads no further
    // than that. Nodes that are gone or offline are passed over, but a store failure ends the
    // search.
    for (const auto& id : *ids) {
      auto n = d_.registry->Get(id);
      if (StoreFailed(n)) return n.error();
      if (n.ok() && d_.registry->IsOnline(*n, true)) return n;
    }
  }
  return ErrNodeNotFound();
}

Result<std::vector<NodeRef>> NodeScheduler::AllNodes() {
  auto rows = models::GetNodes(*d_.db);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  std::map<std::string, models::Node> by_id;
  for (auto& r : *rows) {
    // The id is copied out before the next statement moves the row away. One read of the table
    // thus gives both the ids to look up and the rows that go with them.
    ids.push_back(r.id);
    by_id.emplace(r.id, std::move(r));
  }
  return d_.registry->GetManyRefs(ids, [&by_id] { return std::move(by_id); });
}

Result<Node> NodeScheduler::DispatchUbexTest(const tmsg::UbexTestTaskReq& req) {
  auto all = AllNodes();
  if (!all.ok()) return all.error();
  std::vector<NodeRef> c;
  for (auto& n : *all)
    if (d_.registry->IsOnline(n, false)) c.push_back(std::move(n));
  if (c.empty()) return ErrNodeNotFound();
  // Operation 1 is ranked by receive load as an upload; any other value is ranked by send load as
  // a download.
  return First(c, req.operation == 1 ? SortKeys::kUpload : SortKeys::kDownload);
}

Result<Node> NodeScheduler::DispatchArchive() {
  auto all = AllNodes();
  if (!all.ok()) return all.error();
  std::vector<NodeRef> nodes;
  for (auto& n : *all)
    if (d_.registry->IsOnline(n, true)) nodes.push_back(std::move(n));
  // Has its own text rather than ErrNodeNotFound, but the same kind and code, so IsNoNode
  // recognises it too.
  if (nodes.empty()) return NoNode(ErrorKind::kNotFound, "no online node");
  return First(nodes, SortKeys::kUpload);
}

}  // namespace tarni::zone::service
