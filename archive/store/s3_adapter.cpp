/*
 * Serves the archive's file operations against an S3 bucket, where one side of a copy or move is a
 * local path and the other an object key. The operations reach the service through an accessor
 * that builds the client on first use. Copies and moves are made of upload and download, and a
 * move removes its source only after the transfer has succeeded. Deletion is confirmed by polling.
 * A folder listing is assembled from common prefixes and objects, then goes through the shared
 * sorting and paging step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "archive/store/adapter.h"
#include "archive/store/fsutil.h"
#include "wire/transfer/time_text.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::archive::store {

using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;

namespace {

// Dividing microseconds by 1000.0 keeps three decimals: 1234567 microseconds print as
// "1234.567ms".
std::string Took(std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3fms", us / 1000.0);
  return buf;
}

std::string TrimRoot(const std::string& path, const std::string& root) {
  return !root.empty() && path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
}

}  // namespace

S3Adapter::S3Adapter(S3AdapterConfig cfg) : cfg_(std::move(cfg)) {}

S3Client& S3Adapter::client() {
  if (!sess_) {
    const auto& c = cfg_.s3;
    // Never the secret key.
    TLOGF_INFO("[S3] making client: region %s, access key id %s, endpoint %s, disable_ssl %s, force_path_style %s",
               c.region.c_str(), c.access_key_id.c_str(), c.endpoint.c_str(), c.disable_ssl ? "true" : "false",
               c.force_path_style ? "true" : "false");
    sess_ = std::make_unique<S3Client>(c);
  }
  return *sess_;
}

Status S3Adapter::Connect() {
  // One listing request exercises the endpoint, the credentials and the bucket together; its
  // contents are dropped. A max_keys of 0 leaves the page size to the service.
  auto page = client().ListPage("", "", "", 0);
  if (!page.ok()) return page.error();
  return Status::Ok();
}

Status S3Adapter::Upload(const std::string& local, const std::string& key) {
  const int tries = std::max(1, cfg_.upload_tries);
  Status last;
  // Each try repeats the whole upload with a new report, without a pause in between. A missing
  // local file is retried too, but its tries skip the output and timing lines.
  for (int t = 1; t <= tries; ++t) {
    auto start = std::chrono::steady_clock::now();
    S3UploadReport rep;
    last = client().UploadFile(key, local, cfg_.transfer, &rep);
    const bool opened = last.ok() || last.error().code != ENOENT;
    if (opened) {
      TLOGF_INFO("[S3Upload] - s3uploader output for file %s: key %s, upload id %s, parts %d, bytes %llu, %s ",
                 local.c_str(), key.c_str(), rep.upload_id.c_str(), rep.parts,
                 static_cast<unsigned long long>(rep.bytes), last.ok() ? "ok" : last.error().ToString().c_str());
      TLOGF_INFO("%s took %s", ("[S3Upload] - timing upload for file " + local).c_str(), Took(start).c_str());
    }
    if (last.ok()) return last;
    TLOGF_ERROR("Error Uploading file %s, in try No. %d of %d.", local.c_str(), t, tries);
  }
  return last;
}

Status S3Adapter::Download(const std::string& key, const std::string& local) {
  auto s = MkdirAll(ParentOf(local));
  if (!s.ok()) return s;
  // Parts are written at their offsets, so an older, longer file must be truncated first or its
  // tail would remain.
  int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoError("open", local, errno);
  auto start = std::chrono::steady_clock::now();
  utils::rate_io::FdWriterAt fw(fd);
  utils::rate_io::WriterAt w(fw);
  w.SetRateLimit(cfg_.download_max_bytes_per_sec);
  auto n = client().Download(key, w, cfg_.transfer);
  Status result = n.status();
  // The data reaches the disk before a caller may remove the object.
  if (result.ok() && ::fsync(fd) != 0) result = ErrnoError("fsync", local, errno);
  if (::close(fd) != 0 && result.ok()) result = ErrnoError("close", local, errno);
  TLOGF_INFO("[S3Download] - s3downloader output for object %s: %llu ", key.c_str(),
             static_cast<unsigned long long>(n.ok() ? *n : 0));
  if (!result.ok()) {
    std::printf("Failed to download file %s\n", result.error().ToString().c_str());
    std::fflush(stdout);
  }
  TLOGF_INFO("%s took %s", ("[S3Upload] - timing download for object " + key).c_str(), Took(start).c_str());
  return result;
}

// The flag decides what both names mean: towards the archive, src is a local path and dst a key;
// otherwise it is the reverse.
Status S3Adapter::CopyFile(const std::string& src, const std::string& dst, bool to_archive) {
  return to_archive ? Upload(src, dst) : Download(src, dst);
}

Status S3Adapter::MoveFile(const std::string& src, const std::string& dst, bool to_archive) {
  if (to_archive) {
    auto s = Upload(src, dst);
    if (!s.ok()) return s;
    // If this removal fails, the object is already stored and both copies exist.
    if (::unlink(src.c_str()) != 0) return ErrnoError("remove", src, errno);
    return Status::Ok();
  }
  auto s = Download(src, dst);
  if (!s.ok()) return s;
  return DeleteObject(src);
}

Status S3Adapter::DeleteFile(const std::string& path) { return DeleteObject(path); }

Status S3Adapter::DeleteObject(const std::string& key) {
  auto s = client().Delete(key);
  if (!s.ok()) return s;
  // With 3 polls the checks run at once, after one interval and after two. Only a 404 ends the
  // wait early; another HEAD failure just uses up a check. A delete the service accepted can
  // therefore still end in kTimeout.
  const int polls = std::max(1, cfg_.delete_polls);
  for (int i = 0; i < polls; ++i) {
    if (i) std::this_thread::sleep_for(cfg_.delete_poll_interval);
    auto h = client().Head(key);
    if (!h.ok() && h.error().code == 404) return Status::Ok();
  }
  return Error::Make(ErrorKind::kTimeout, "S3 DELETE " + key + ": the object is still there after " +
                                              std::to_string(polls) + " checks");
}

Result<bool> S3Adapter::FileExists(const std::string& path) {
  if (!path.empty() && path.back() == '/') {
    // Folders are no objects: one exists when anything lies under its prefix.
    auto page = client().ListPage(path, "", "", 1);
    if (!page.ok()) {
      TLOGF_ERROR("S3Adapter.FileExists with filePath: %s, error: %s", path.c_str(), page.error().ToString().c_str());
      return page.error();
    }
    return !page->objects.empty() || !page->prefixes.empty();
  }
  auto h = client().Head(path);
  if (h.ok()) return true;
  if (h.error().kind == ErrorKind::kNotFound) return false;
  TLOGF_ERROR("S3Adapter.FileExists with filePath: %s, error: %s", path.c_str(), h.error().ToString().c_str());
  return h.error();
}

Result<GetRetrieveFileListRsp> S3Adapter::ListFiles(const std::string& root, const std::string& folder,
                                                    const std::string& sort_key, const std::string& sort_order,
                                                    int64_t offset, int64_t limit) {
  auto rel = utils::path::CleanRelative(folder);
  if (!rel.ok()) return rel.error();
  // Keys are looked up without a leading slash: root "/arc" and folder "2024" become the prefix
  // "arc/2024/". The closing slash keeps "arc/2024b" out. An empty prefix lists the top level of
  // the bucket.
  std::string prefix = utils::path::Clean(root + "/" + *rel);
  if (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += "/";
  // The delimiter folds deeper keys into common prefixes, so only direct children appear. The full
  // list is needed for the total and the sort.
  auto all = client().ListAll(prefix, "/");
  if (!all.ok()) return all.error();
  std::vector<FSObject> entries;
  for (const auto& p : all->prefixes) {
    // For "arc/2024/jan/" the name is "jan" and, with root "/arc", the path is "/2024/jan/".
    std::string bare = p.substr(0, p.size() - (!p.empty() && p.back() == '/' ? 1 : 0));
    FSObject o;
    o.is_folder = true;
    o.name = TrimRoot(bare, prefix);
    o.path = TrimRoot("/" + bare + "/", root);
    entries.push_back(std::move(o));
  }
  for (const auto& obj : all->objects) {
    if (obj.key == prefix) continue;  // the folder's own marker object
    FSObject o;
    o.name = TrimRoot(obj.key, prefix);
    o.path = TrimRoot("/" + obj.key, root);
    o.size = obj.size;
    // A time that does not parse leaves the date at its default instead of failing the listing.
    if (auto t = transfer::msg::ParseRfc3339(obj.last_modified)) o.date = *t;
    entries.push_back(std::move(o));
  }
  return SortAndPage(std::move(entries), sort_key, sort_order, offset, limit);
}

}  // namespace tarni::archive::store
