// The confinement of job records to the roots the consumer's configuration
// lists. A record comes from a node through the producer; whatever folder it
// names, the consumer reads, moves or deletes there, so only the node's
// configured folders and the archive root may appear in it.
#include "archive/jobs/jobs.h"
#include "utils/utils/path/path.h"

namespace tarni::archive {

bool UnderNodeRoot(const std::vector<std::string>& roots, const std::string& path, bool strictly_below) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  const std::string p = utils::path::Clean(path);
  for (const auto& root : roots) {
    if (root.empty() || root.front() != '/') continue;
    const std::string r = utils::path::Clean(root);
    if (p == r) {
      if (!strictly_below) return true;
      continue;
    }
    if (!utils::path::Inside(r, p, true)) continue;
    // Below the root by its text; no existing element below the root may be
    // a symbolic link, which would lead elsewhere.
    if (utils::path::JoinUnder(r, std::string_view(p).substr(r.size())).ok()) return true;
  }
  return false;
}

namespace {
Status Refused(const char* field, const std::string& value) {
  return Error::Invalid(std::string(field) + " " + value + " lies outside the folders of [consumer] node_roots");
}
}  // namespace

Status ConfineArchiveRecord(const ArchiveData& job, const JobSettings& s) {
  // The temporary folder is a folder of its own below a root: the job may
  // remove it when it is empty.
  if (!UnderNodeRoot(s.node_roots, job.tmp_folder, true)) return Refused("tmp_folder", job.tmp_folder);
  if (!UnderNodeRoot(s.node_roots, job.tmp_file, true)) return Refused("tmp_file", job.tmp_file);
  if (!job.mnt_path.empty() && !UnderNodeRoot(s.node_roots, job.mnt_path, false))
    return Refused("mnt_path", job.mnt_path);
  return Status::Ok();
}

Status ConfineRetrieveRecord(const RetrieveData& job, const JobSettings& s) {
  if (!UnderNodeRoot(s.node_roots, job.tmp_path, false)) return Refused("tmp_path", job.tmp_path);
  if (!UnderNodeRoot(s.node_roots, job.mnt_path, false)) return Refused("mnt_path", job.mnt_path);
  return Status::Ok();
}

Status ConfineReindexRecord(const ReindexData& job, const JobSettings& s) {
  for (const auto& f : job.files)
    if (auto c = CheckUnder(s.archive_path, f.file_path); !c.ok())
      return Error::Invalid("file_path " + f.file_path + " lies outside the archive root " + s.archive_path);
  return Status::Ok();
}

}  // namespace tarni::archive
